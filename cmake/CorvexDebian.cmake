# Debian packages, one per install component: `cpack -G DEB` in a build
# tree configured with CMAKE_INSTALL_PREFIX=/usr (scripts/check-debs does
# it). Dependencies on other Debian packages are found by dpkg-shlibdeps
# from the libraries each program loads.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvex-kit)
set(CPACK_PACKAGE_VENDOR "corvex-kit")
set(CPACK_PACKAGE_CONTACT "corvex-kit developers <corvex-kit@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(corvex_deb_components runtime dev reqtool simulator)
if(CORVEX_GUI)
  list(APPEND corvex_deb_components reqview)
endif()
if(TARGET corvex_python)
  list(APPEND corvex_deb_components python)
endif()
set(CPACK_COMPONENTS_ALL ${corvex_deb_components})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcorvex${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
# The TLS library is loaded at the first TLS call, not linked, so
# dpkg-shlibdeps cannot see it: every package that carries the client
# library names it.
set(corvex_deb_tls_depends "libssl3")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ${corvex_deb_tls_depends})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Client library of the storage management API (runtime)\nlibcorvex, the client library of the XML-over-HTTP storage management API,\nand libvovedi, the support library it is built on.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcorvex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# corvex.pc names the XML parser and TLS libraries (for static linking), and
# pkg-config wants their files present.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libxml2-dev, libssl-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config, cmake")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Client library of the storage management API (development files)\nHeaders, the pkg-config file corvex.pc and the CMake package Corvex for\nprograms that call the storage management API.")

set(CPACK_DEBIAN_REQTOOL_PACKAGE_NAME reqtool)
set(CPACK_DEBIAN_REQTOOL_PACKAGE_DEPENDS ${corvex_deb_tls_depends})
set(CPACK_DEBIAN_REQTOOL_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_REQTOOL_PACKAGE_SUGGESTS "corapi-sim")
set(CPACK_DEBIAN_REQTOOL_DESCRIPTION "Command-line tool that makes one storage management API call\nreqtool sends one call of the storage management API and prints its result\nas XML or JSON, for people and for scripts.")

set(CPACK_DEBIAN_REQVIEW_PACKAGE_NAME reqview)
set(CPACK_DEBIAN_REQVIEW_PACKAGE_DEPENDS ${corvex_deb_tls_depends})
set(CPACK_DEBIAN_REQVIEW_PACKAGE_SUGGESTS "corapi-sim")
set(CPACK_DEBIAN_REQVIEW_DESCRIPTION "Dialog for trying out the storage management API\nreqview picks an API from the catalog, fills its parameters, makes the call\nand shows the result as coloured XML.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-corvex)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${corvex_deb_tls_depends}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "corapi-sim")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for the storage management API\ncorvex makes calls of the storage management API from Python: servers,\nresults as element trees and dicts, failures as exceptions, calls from\nmany threads at once, and the API catalog.")

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME corapi-sim)
set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION "Loopback simulator of the storage management API server\ncorapi-sim answers the storage management API over HTTP, HTTPS, socket mode\nand RPC with volumes and files kept in memory, with the stand-in\nadministration library libcxadmin.so that reaches only this simulator.")

include(CPack)
