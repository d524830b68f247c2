# The include graph runs one way. Fails when
#  - a file of src/ outside src/api/ includes anything of api/,
#  - the protocol component includes anything of the library,
#  - the simulator, the transport or the fake transport include anything of
#    the library but the protocol component.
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

file(GLOB_RECURSE outside ${ROOT}/devsim/*.h ${ROOT}/devsim/*.cpp ${ROOT}/transport/*.h ${ROOT}/transport/*.cpp
     ${ROOT}/tests/support/*.h ${ROOT}/tests/support/*.cpp)
check("${outside}" "${library_pattern}" "outside the library")

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "include graph:\n${text}")
endif()
