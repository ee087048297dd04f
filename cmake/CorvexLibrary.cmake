# How the two libraries are built and installed: one set of objects per
# library, compiled position-independent with hidden symbols (a public
# header's VV_BEGIN_DECL makes its declarations visible), from which the
# static library of the kit's own programs and the SDK's shared library are
# both linked.

# Compile settings of a library's objects.
function(corvex_library_objects target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
                        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A shared library of the SDK: lib<name>.so.<major> with its full version,
# and as Corvex::<name> in the CMake package. Undefined symbols are refused
# at link time, so that the library names everything it needs.
function(corvex_shared_library target name)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} EXPORT_NAME ${name}
                        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(NOT CORVEX_SANITIZE AND NOT CORVEX_TSAN AND NOT CORVEX_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# Install a library: the shared one (runtime and development parts), the
# static archive when CORVEX_STATIC_LIBS asks for it, and the public headers
# as the source tree has them, with any generated headers (further arguments).
function(corvex_install_library name header_dir)
  if(CORVEX_SHARED_LIBS)
    install(TARGETS ${name}_shared EXPORT CorvexTargets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                    NAMELINK_COMPONENT dev)
  endif()
  if(CORVEX_STATIC_LIBS)
    set_target_properties(${name} PROPERTIES EXPORT_NAME ${name}_static)
    # The archives hold C++ objects: a C program linking them needs the C++ runtime.
    target_link_libraries(${name} INTERFACE $<INSTALL_INTERFACE:stdc++>)
    install(TARGETS ${name} EXPORT CorvexStaticTargets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  endif()
  if(CORVEX_SHARED_LIBS OR CORVEX_STATIC_LIBS)
    install(DIRECTORY ${header_dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
    get_filename_component(header_folder ${header_dir} NAME)
    install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${header_folder} COMPONENT dev)
  endif()
endfunction()
