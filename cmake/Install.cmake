# Install rules: the two libraries, the public headers (with the C++
# interface's in include/quelvorsn/), the CMake package (QuelvorSNConfig.cmake
# with its version file and the imported targets QuelvorSN::QuelvorSN,
# QuelvorSN::QuelvorIO and QuelvorSN::cxx), quelvorsn.pc and quelvorsn-cxx.pc,
# the programs with their man pages, the documentation and the examples' sources.
#
# Every file belongs to one of these components, which make up the Debian
# packages (cmake/Packaging.cmake):
#   runtime  the shared libraries with their SONAME links
#   devlib   the unversioned .so links, CMake package and .pc
#   dev      headers, examples, the library's documentation
#   tools    qlsn, qlsn-devsim, their man pages and documentation, udev rules
#   usbemu   qlsn-usbemu (emulated USB sensors), where it is built
#
# Included at the end of the top-level CMakeLists.txt, so every target exists.
if(NOT QLSN_INSTALL)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QLSN_INSTALL_UDEVRULESDIR lib/udev/rules.d CACHE STRING
  "Where udev rules files are installed, relative to the prefix")

# Consumers of the installed package see the installed include directory
# only: each include directory of the build (absolute, inside the source or
# build tree) is kept for the build tree alone.
function(qlsn_installed_interface_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(result)
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND result "${dir}")
    else()
      list(APPEND result "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  list(APPEND result "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${result}")
endfunction()
qlsn_installed_interface_includes(QuelvorSN)
qlsn_installed_interface_includes(QuelvorIO)

# Run paths of the installed files. Where the library directory is not one the
# dynamic loader searches anyway, the programs find the libraries relative to
# themselves ($ORIGIN/../lib) and libQuelvorSN finds libQuelvorIO beside it,
# so an installed tree runs from any prefix, and keeps running when moved,
# without LD_LIBRARY_PATH. In a system directory no run path is written.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(qlsn_libdir_from_bindir "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH qlsn_libdir_from_bindir
    "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set(qlsn_libdir_from_bindir "$ORIGIN/${qlsn_libdir_from_bindir}")
endif()
set(QLSN_INSTALL_RPATH AUTO CACHE STRING
  "Run paths of the installed programs and libraries: AUTO (outside system library directories), ON or OFF")
set_property(CACHE QLSN_INSTALL_RPATH PROPERTY STRINGS AUTO ON OFF)
set(qlsn_install_rpath ${QLSN_INSTALL_RPATH})
if(qlsn_install_rpath STREQUAL "AUTO")
  if("${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES
     OR "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
    set(qlsn_install_rpath OFF)
  else()
    set(qlsn_install_rpath ON)
  endif()
endif()
if(qlsn_install_rpath)
  set_target_properties(QuelvorSN PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

set(QLSN_INSTALLED_PROGRAMS)
if(QLSN_BUILD_TOOLS)
  foreach(program qlsn qlsn-devsim)
    if(TARGET ${program})
      list(APPEND QLSN_INSTALLED_PROGRAMS ${program})
      if(qlsn_install_rpath)
        set_target_properties(${program} PROPERTIES INSTALL_RPATH "${qlsn_libdir_from_bindir}")
      endif()
    endif()
  endforeach()
endif()

if(QLSN_INSTALLED_PROGRAMS)
  install(TARGETS ${QLSN_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
# qlsn-usbemu, where it is built (it needs umockdev), goes in a component of
# its own: it is for trying and testing the usb: backend without hardware.
set(QLSN_INSTALLED_USBEMU OFF)
if(QLSN_BUILD_TOOLS AND TARGET qlsn-usbemu)
  set(QLSN_INSTALLED_USBEMU ON)
  install(TARGETS qlsn-usbemu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT usbemu)
endif()

file(GLOB qlsn_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${qlsn_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The C++ interface's headers, which include the C headers as "../QuelvorSN.h".
file(GLOB qlsn_cxx_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/quelvorsn/*.hpp)
install(FILES ${qlsn_cxx_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quelvorsn COMPONENT dev)

# What goes into the library directory: the libraries (component runtime),
# their .so links, the CMake package and the pkg-config files (component
# devlib), installed into `libdir` by components named with `suffix`.
# The CMake package: find_package(QuelvorSN 2) accepts every 2.x.
# pkg-config: the prefix is written relative to the .pc file's own folder,
# so the file stays right for `cmake --install --prefix DIR` and for a moved
# tree (unless the library directory was given as an absolute path). Libs
# carries no run path: a program built against a prefix the loader does not
# search adds -Wl,-rpath itself (see the README).
function(qlsn_install_library_directory libdir suffix)
  set(only_asked)
  if(suffix)
    set(only_asked EXCLUDE_FROM_ALL)
  endif()
  set(package_dir ${libdir}/cmake/QuelvorSN)
  set(generated ${PROJECT_BINARY_DIR}/cmake${suffix})
  install(TARGETS QuelvorSN QuelvorIO quelvorsn_cxx EXPORT QuelvorSNTargets${suffix}
    LIBRARY DESTINATION ${libdir} COMPONENT runtime${suffix} NAMELINK_COMPONENT devlib${suffix} ${only_asked})
  install(EXPORT QuelvorSNTargets${suffix} FILE QuelvorSNTargets.cmake NAMESPACE QuelvorSN::
    DESTINATION ${package_dir} COMPONENT devlib${suffix} ${only_asked})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuelvorSNConfig.cmake.in
    ${generated}/QuelvorSNConfig.cmake INSTALL_DESTINATION ${package_dir} NO_SET_AND_CHECK_MACRO)
  write_basic_package_version_file(${generated}/QuelvorSNConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${generated}/QuelvorSNConfig.cmake ${generated}/QuelvorSNConfigVersion.cmake
    DESTINATION ${package_dir} COMPONENT devlib${suffix} ${only_asked})

  if(IS_ABSOLUTE "${libdir}")
    set(QLSN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(QLSN_PC_LIBDIR "${libdir}")
  else()
    file(RELATIVE_PATH prefix_from_pcdir "/${libdir}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" prefix_from_pcdir "${prefix_from_pcdir}")
    set(QLSN_PC_PREFIX "\${pcfiledir}/${prefix_from_pcdir}")
    set(QLSN_PC_LIBDIR "\${prefix}/${libdir}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(QLSN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(QLSN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quelvorsn.pc.in ${generated}/quelvorsn.pc @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quelvorsn-cxx.pc.in ${generated}/quelvorsn-cxx.pc @ONLY)
  install(FILES ${generated}/quelvorsn.pc ${generated}/quelvorsn-cxx.pc
    DESTINATION ${libdir}/pkgconfig COMPONENT devlib${suffix} ${only_asked})
endfunction()
qlsn_install_library_directory(${CMAKE_INSTALL_LIBDIR} "")
# The Debian packages keep these files in the multiarch directory
# (lib/x86_64-linux-gnu), wherever a plain install of this tree puts them:
# another copy of the rules, whose components (runtime_multiarch,
# devlib_multiarch) only CPack installs (cmake/Packaging.cmake).
set(QLSN_MULTIARCH_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QLSN_MULTIARCH_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(QLSN_MULTIARCH_SUFFIX "")
if(NOT QLSN_MULTIARCH_LIBDIR STREQUAL CMAKE_INSTALL_LIBDIR)
  set(QLSN_MULTIARCH_SUFFIX _multiarch)
  qlsn_install_library_directory(${QLSN_MULTIARCH_LIBDIR} ${QLSN_MULTIARCH_SUFFIX})
endif()

# Documentation: the library's with the development files, the programs'
# with the programs.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
file(GLOB qlsn_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
foreach(doc IN LISTS qlsn_docs)
  get_filename_component(name ${doc} NAME)
  if(name MATCHES "^qlsn")
    if(QLSN_INSTALLED_PROGRAMS)
      install(FILES ${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
    endif()
  else()
    install(FILES ${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
  endif()
endforeach()
if(QLSN_INSTALLED_PROGRAMS AND EXISTS ${PROJECT_SOURCE_DIR}/devsim/README.md)
  install(FILES ${PROJECT_SOURCE_DIR}/devsim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
    RENAME qlsn-devsim.md COMPONENT tools)
endif()
file(GLOB qlsn_example_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.c)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${qlsn_example_sources}
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev)
file(GLOB qlsn_cxx_example_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/cpp/*.cpp)
install(FILES ${qlsn_cxx_example_sources} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/cpp COMPONENT dev)

# udev rules that let users open USB devices: the *.rules files of the source
# tree's folders (one or two levels down; build trees, tests, benchmarks and
# fuzz targets left out) go with the programs.
file(GLOB qlsn_rules_candidates CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/*/*.rules ${PROJECT_SOURCE_DIR}/*/*/*.rules)
set(qlsn_udev_rules)
foreach(rules IN LISTS qlsn_rules_candidates)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${rules})
  string(FIND "${rules}" "${PROJECT_BINARY_DIR}/" in_build_tree)
  if(NOT rel MATCHES "^(build[^/]*|out|tests|bench|fuzz)/" AND NOT in_build_tree EQUAL 0)
    list(APPEND qlsn_udev_rules ${rules})
  endif()
endforeach()
if(qlsn_udev_rules AND QLSN_INSTALLED_PROGRAMS)
  install(FILES ${qlsn_udev_rules} DESTINATION ${QLSN_INSTALL_UDEVRULESDIR} COMPONENT tools)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)

if(QLSN_BUILD_TESTS AND NOT QLSN_SANITIZE AND NOT QLSN_BUILD_FUZZ)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
