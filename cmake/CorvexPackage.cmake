# What a developer builds on: the pkg-config file corvex.pc and the CMake
# package Corvex, both relocatable (they find the prefix from where they are
# installed, so `cmake --install build --prefix DIR` works for any DIR).
include(CMakePackageConfigHelpers)

if(CORVEX_SHARED_LIBS OR CORVEX_STATIC_LIBS)
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_PREFIX}/${pc_dir} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/corvex.pc.in ${PROJECT_BINARY_DIR}/corvex.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/corvex.pc DESTINATION ${pc_dir} COMPONENT dev)

  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Corvex)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/CorvexConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/CorvexConfig.cmake
                                INSTALL_DESTINATION ${config_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/CorvexConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/CorvexConfig.cmake
                ${PROJECT_BINARY_DIR}/CorvexConfigVersion.cmake
          DESTINATION ${config_dir} COMPONENT dev)
  if(CORVEX_SHARED_LIBS)
    install(EXPORT CorvexTargets NAMESPACE Corvex:: DESTINATION ${config_dir} COMPONENT dev)
  endif()
  if(CORVEX_STATIC_LIBS)
    install(EXPORT CorvexStaticTargets NAMESPACE Corvex:: DESTINATION ${config_dir}
            COMPONENT dev)
  endif()
endif()
