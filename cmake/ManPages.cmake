# Man pages qlsn(1), qlsn-devsim(1) and, where it is built, qlsn-usbemu(1),
# written at build time from each program's own --help (help2man for the page,
# cmake/make_manpage.py for the subcommands), so they cannot drift from the
# options the programs take.
if(NOT QLSN_INSTALLED_PROGRAMS)
  return()
endif()
find_program(QLSN_HELP2MAN help2man)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT QLSN_HELP2MAN OR NOT Python3_Interpreter_FOUND)
  message(WARNING "help2man or python3 not found: the man pages are not built (scripts/deps.sh installs them)")
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  message(STATUS "Cross-compiling: the man pages, which run the programs, are not built")
  return()
endif()

set(qlsn_man_summary_qlsn "list, inspect, configure and stream from Quelvor measuring devices")
set(qlsn_man_summary_qlsn-devsim "serve simulated Quelvor measuring devices over TCP")
set(qlsn_man_summary_qlsn-usbemu "run a program with emulated Quelvor sensors on USB")
set(qlsn_man_programs ${QLSN_INSTALLED_PROGRAMS})
if(QLSN_INSTALLED_USBEMU)
  list(APPEND qlsn_man_programs qlsn-usbemu)
endif()
set(qlsn_man_pages)
foreach(program IN LISTS qlsn_man_programs)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  set(others ${qlsn_man_programs})
  list(REMOVE_ITEM others ${program})
  list(JOIN others "," see_also)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_manpage.py
      --program $<TARGET_FILE:${program}> --name ${program} --summary "${qlsn_man_summary_${program}}"
      --version ${PROJECT_VERSION} --output ${page} --see-also "${see_also}" --help2man ${QLSN_HELP2MAN}
    DEPENDS ${program} ${CMAKE_CURRENT_LIST_DIR}/make_manpage.py
    COMMENT "Writing the man page ${program}.1"
    VERBATIM)
  list(APPEND qlsn_man_pages ${page})
  set(component tools)
  if(program STREQUAL "qlsn-usbemu")
    set(component usbemu)
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(qlsn_man_pages ALL DEPENDS ${qlsn_man_pages})
