# Debian packages, each of a group of install components (cmake/Install.cmake):
#
#   libquelvorsn2     runtime: libQuelvorSN.so.2 and libQuelvorIO.so.2
#   libquelvorsn-dev  dev, devlib: headers, unversioned .so links, CMake
#                     package, .pc, examples
#   quelvorsn-tools   tools: qlsn, qlsn-devsim, their man pages,
#                     documentation, udev rules
#   quelvorsn-usbemu  usbemu: qlsn-usbemu and its man page, where it is built
#
# Built from an ordinary build tree with scripts/package.sh (cpack -G DEB);
# the packages install into /usr whatever prefix the tree was configured for,
# with the libraries, the CMake package and the .pc in the multiarch
# directory (the *_multiarch components, when the tree's own library
# directory is another).
if(NOT QLSN_INSTALL OR NOT QLSN_TOP_LEVEL)
  return()
endif()

set(QLSN_PACKAGE_CONTACT "QuelvorSN developers <developers@quelvorsn.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelvorsn)
set(CPACK_PACKAGE_VENDOR "the QuelvorSN developers")
set(CPACK_PACKAGE_CONTACT "${QLSN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# One package per group; the groups are named as the packages' components.
string(TOUPPER "${QLSN_MULTIARCH_SUFFIX}" qlsn_suffix_upper)
set(qlsn_package_groups runtime dev tools)
set(CPACK_COMPONENT_RUNTIME${qlsn_suffix_upper}_GROUP runtime)
set(CPACK_COMPONENT_DEV_GROUP dev)
set(CPACK_COMPONENT_DEVLIB${qlsn_suffix_upper}_GROUP dev)
set(CPACK_COMPONENT_TOOLS_GROUP tools)
set(CPACK_COMPONENTS_ALL runtime${QLSN_MULTIARCH_SUFFIX} dev devlib${QLSN_MULTIARCH_SUFFIX} tools)
if(QLSN_INSTALLED_USBEMU)
  list(APPEND qlsn_package_groups usbemu)
  set(CPACK_COMPONENT_USBEMU_GROUP usbemu)
  list(APPEND CPACK_COMPONENTS_ALL usbemu)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on system libraries from dpkg-shlibdeps; on the libraries'
# package of exactly this version, named (a component dependency would pull
# the library directory's components of the plain install in as well). The
# build's own library directory lets dpkg-shlibdeps resolve libQuelvorSN.so.2
# for the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
set(qlsn_depends_on_runtime "libquelvorsn${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
# A shlibs file for the libraries, so packages built against them depend on
# this version or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

string(CONCAT qlsn_description_tail
  "QuelvorSN finds, opens, configures and reads Quelvor multi-channel measuring\n"
  "devices through a flat C interface: device properties, single values, frame\n"
  "streaming into zero-copy frame buffers, device events and named data objects.\n"
  "Devices are named by locators: tcp://HOST:PORT on the network, usb:... on USB\n"
  "and sim://PROFILE for the simulated devices built into the transport library.")

set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "QuelvorSN libraries")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libquelvorsn${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader cache is refreshed through dpkg's ldconfig trigger; the
# maintainer scripts CPack writes to call ldconfig as well are taken out of
# the package again (cmake/DebianPostBuild.cmake).
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-triggers ${PROJECT_BINARY_DIR}/cmake/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/cmake/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianPostBuild.cmake)
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Library for Quelvor multi-channel measuring devices\n${qlsn_description_tail}\n\n"
  "This package holds the shared libraries: libQuelvorSN and the transport\n"
  "library libQuelvorIO it loads.")

set(CPACK_COMPONENT_DEV_DISPLAY_NAME "QuelvorSN development files")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${qlsn_depends_on_runtime}")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquelvorsn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
  "Development files of QuelvorSN\n${qlsn_description_tail}\n\n"
  "This package holds the C headers, the header-only C++20 interface\n"
  "(quelvorsn/quelvorsn.hpp), the CMake package (find_package(QuelvorSN), targets\n"
  "QuelvorSN::QuelvorSN and QuelvorSN::cxx), the pkg-config files quelvorsn.pc and\n"
  "quelvorsn-cxx.pc and the examples' sources.")

set(CPACK_COMPONENT_USBEMU_DISPLAY_NAME "Emulated Quelvor sensors on USB")
set(CPACK_DEBIAN_USBEMU_PACKAGE_NAME quelvorsn-usbemu)
set(CPACK_DEBIAN_USBEMU_PACKAGE_SECTION devel)
string(CONCAT CPACK_COMPONENT_USBEMU_DESCRIPTION
  "Emulated Quelvor sensors on USB, for testing without hardware\n${qlsn_description_tail}\n\n"
  "This package holds qlsn-usbemu, which runs a program with simulated sensors\n"
  "plugged in on an emulated USB bus (through umockdev), so that the usb:\n"
  "locators, the transport's USB backend and USB faults can be tried and\n"
  "tested on a machine without the devices.")

set(CPACK_COMPONENT_TOOLS_DISPLAY_NAME "QuelvorSN command-line tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${qlsn_depends_on_runtime}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quelvorsn-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Command-line tools for Quelvor measuring devices\n${qlsn_description_tail}\n\n"
  "This package holds qlsn, which lists, inspects, configures and streams from\n"
  "devices, and qlsn-devsim, which serves simulated devices over TCP.")

# Each package carries the licence as /usr/share/doc/<package>/copyright and,
# as a native package, its changelog as changelog.gz there: one entry for
# this version (dated from SOURCE_DATE_EPOCH when set, for reproducible
# packages). The files are installed only when a component is installed on
# its own, as CPack does, not by a plain `cmake --install`.
set(qlsn_copyright ${PROJECT_BINARY_DIR}/cmake/copyright)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE qlsn_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${qlsn_license}")
set(QLSN_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" qlsn_license_body "${qlsn_license}")
string(REGEX REPLACE "\n\n" "\n.\n" qlsn_license_body "${qlsn_license_body}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" QLSN_LICENSE_TEXT " ${qlsn_license_body}")
string(STRIP "${QLSN_LICENSE_TEXT}" QLSN_LICENSE_TEXT)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${qlsn_copyright} @ONLY)
string(TIMESTAMP QLSN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/cmake/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/cmake/changelog RESULT_VARIABLE qlsn_gzip)
if(NOT qlsn_gzip EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
foreach(group IN LISTS qlsn_package_groups)
  string(TOUPPER ${group} upper)
  set(component ${group})
  if(group STREQUAL "runtime")
    set(component runtime${QLSN_MULTIARCH_SUFFIX})
  endif()
  install(FILES ${qlsn_copyright} ${PROJECT_BINARY_DIR}/cmake/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# In the staged packages: no run paths (they install into /usr), man pages
# compressed as Debian keeps them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianStaging.cmake)

# `cpack --config CPackSourceConfig.cmake`: the sources without build trees.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "quelvorsn-${PROJECT_VERSION}")
# Written into CPackSourceConfig.cmake as set() arguments, so each backslash
# of the regular expressions is doubled once more.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/out/" "\\\\.swp$" "/demo\\\\.csv$")

include(CPack)
