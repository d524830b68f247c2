# The include graph runs one way. Fails when
#  - a file of src/ outside src/api/ includes anything of api/,
#  - a folder of the library includes a folder not below it,
#  - the protocol component includes anything of the library,
#  - the simulator, the transport, the fake transport, the transport tests or
#    the USB emulator include anything of the library but the protocol
#    component.
# Run with -DROOT=<source dir>.
file(GLOB library_dirs LIST_DIRECTORIES true RELATIVE ${ROOT}/src ${ROOT}/src/*)
set(library_folders "")
foreach(d ${library_dirs})
  if(IS_DIRECTORY ${ROOT}/src/${d} AND NOT d STREQUAL "protocol")
    list(APPEND library_folders ${d})
  endif()
endforeach()
list(JOIN library_folders "|" library_pattern)

set(failures "")
macro(check files pattern what)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^#include \"(${pattern})/")
    foreach(line ${lines})
      file(RELATIVE_PATH rel ${ROOT} ${f})
      list(APPEND failures "${rel}: ${line} (${what})")
    endforeach()
  endforeach()
endmacro()

file(GLOB_RECURSE below_api ${ROOT}/src/*.h ${ROOT}/src/*.cpp)
list(FILTER below_api EXCLUDE REGEX "/src/api/")
check("${below_api}" "api" "below api/")

file(GLOB_RECURSE protocol_files ${ROOT}/src/protocol/*.h ${ROOT}/src/protocol/*.cpp)
check("${protocol_files}" "${library_pattern}" "the protocol component")

# What each folder of the library may include besides itself (the table of
# docs/architecture.md). A folder missing here may include only protocol/.
set(allowed_base "")
set(allowed_values "protocol")
set(allowed_events "base")
set(allowed_link "base|events|protocol")
set(allowed_model "base|protocol")
set(allowed_properties "base|link|protocol")
set(allowed_streaming "base|events|link|model|properties|protocol|values")
set(allowed_sources "base|events|link|model|protocol|values")
set(allowed_dataobjects "base|events|link|properties|protocol")
set(allowed_connection "base|events|link|model|properties|protocol|streaming|values|sources|dataobjects")
set(allowed_discovery "")
set(allowed_device "base|connection|dataobjects|events|link|model|properties|protocol|sources|streaming|values")
set(allowed_api "base|device|discovery|protocol")
foreach(d ${library_folders})
  if(DEFINED allowed_${d})
    set(ok "${allowed_${d}}")
  else()
    set(ok "protocol")
  endif()
  set(forbidden "")
  foreach(other ${library_folders})
    if(NOT other STREQUAL d AND NOT "|${ok}|" MATCHES "\\|${other}\\|")
      list(APPEND forbidden ${other})
    endif()
  endforeach()
  if(forbidden)
    list(JOIN forbidden "|" forbidden_pattern)
    file(GLOB_RECURSE folder_files ${ROOT}/src/${d}/*.h ${ROOT}/src/${d}/*.cpp)
    check("${folder_files}" "${forbidden_pattern}" "not below ${d}/")
  endif()
endforeach()

file(GLOB_RECURSE outside ${ROOT}/devsim/*.h ${ROOT}/devsim/*.cpp ${ROOT}/transport/*.h ${ROOT}/transport/*.cpp
     ${ROOT}/tests/support/*.h ${ROOT}/tests/support/*.cpp ${ROOT}/tests/transport/*.h ${ROOT}/tests/transport/*.cpp
     ${ROOT}/tests/usb/*.h ${ROOT}/tests/usb/*.cpp ${ROOT}/tests/usb/emulator/*.h ${ROOT}/tests/usb/emulator/*.cpp)
check("${outside}" "${library_pattern}" "outside the library")

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "include graph:\n${text}")
endif()
