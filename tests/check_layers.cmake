# The components use one another only as the rule (cmake/Components.cmake)
# allows. Fails when
#  - a file of a component includes a header of a library component (a folder
#    of src/, "folder/File.h") that the component does not use;
#  - an object of a library component takes a library symbol (one of
#    namespace qlsn) that only a component it does not use defines: the
#    check of use, which includes alone do not show;
#  - the table of components in docs/architecture.md is not the one the rule
#    generates (cmake/ComponentTable.cmake writes it).
# Run with -DROOT=<source dir> and, per library component, -DOBJECTS_<name>=
# its object files joined by "|".
include(${ROOT}/cmake/ComponentTable.cmake)

set(failures "")

# ---- Includes -----------------------------------------------------------------

# The library components' include prefixes: the folder's last part.
set(library_prefixes "")
foreach(c ${QLSN_COMPONENTS})
  set(folder ${QLSN_COMPONENT_${c}_FOLDER})
  if(folder MATCHES "^src/(.+)$")
    set(prefix_of_${c} ${CMAKE_MATCH_1})
    set(component_of_prefix_${CMAKE_MATCH_1} ${c})
    list(APPEND library_prefixes ${CMAKE_MATCH_1})
  endif()
endforeach()

# Checks the files of `folder` (and of its subfolders that are no component of
# their own) against the includes `allowed` (prefixes) for `what`.
function(check_includes folder allowed what)
  file(GLOB_RECURSE files ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.c)
  set(forbidden "")
  foreach(p ${library_prefixes})
    if(NOT p IN_LIST allowed)
      list(APPEND forbidden ${p})
    endif()
  endforeach()
  if(NOT forbidden)
    return()
  endif()
  list(JOIN forbidden "|" pattern)
  set(found "")
  foreach(f ${files})
    file(RELATIVE_PATH rel ${ROOT} ${f})
    get_filename_component(dir ${rel} DIRECTORY)
    # A subfolder that is a component of its own is checked as that one.
    if(NOT dir STREQUAL folder AND (dir IN_LIST component_folders OR dir IN_LIST QLSN_PROTOCOL_ONLY_FOLDERS))
      continue()
    endif()
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"(${pattern})/")
    foreach(line ${lines})
      # A header of the component's own tree that happens to share a library
      # folder's name (tools/qlsn/base/) is its own: the include names a file
      # found from the including file's folder or one of its parents within
      # the component.
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" path "${line}")
      set(own FALSE)
      set(d ${dir})
      while(TRUE)
        if(EXISTS ${ROOT}/${d}/${path})
          set(own TRUE)
          break()
        endif()
        if(d STREQUAL folder OR NOT d MATCHES "/")
          break()
        endif()
        get_filename_component(d ${d} DIRECTORY)
      endwhile()
      if(NOT own)
        list(APPEND found "${rel}: ${line} (${what})")
      endif()
    endforeach()
  endforeach()
  set(failures ${failures} ${found} PARENT_SCOPE)
endfunction()

set(component_folders "")
foreach(c ${QLSN_COMPONENTS})
  list(APPEND component_folders ${QLSN_COMPONENT_${c}_FOLDER})
endforeach()

foreach(c ${QLSN_COMPONENTS})
  set(allowed "")
  if(DEFINED prefix_of_${c})
    list(APPEND allowed ${prefix_of_${c}})
  endif()
  foreach(u ${QLSN_COMPONENT_${c}_USES})
    if(DEFINED prefix_of_${u})
      list(APPEND allowed ${prefix_of_${u}})
    endif()
  endforeach()
  check_includes(${QLSN_COMPONENT_${c}_FOLDER} "${allowed}" "${c} may not use it")
endforeach()
foreach(folder ${QLSN_PROTOCOL_ONLY_FOLDERS})
  check_includes(${folder} "protocol" "only the protocol component outside the library")
endforeach()

# ---- Library symbols ------------------------------------------------------------

# The symbols each library component defines and those it takes from others.
foreach(c ${QLSN_COMPONENTS})
  if(NOT DEFINED OBJECTS_${c})
    continue()
  endif()
  string(REPLACE "|" ";" objects "${OBJECTS_${c}}")
  set(undefined_${c} "")
  foreach(obj ${objects})
    execute_process(COMMAND nm -C ${obj} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "nm failed on ${obj}")
    endif()
    # Names may hold semicolons (never in this library); lines are split on
    # newlines only.
    string(REPLACE ";" "\\;" out "${out}")
    string(REPLACE "\n" ";" lines "${out}")
    foreach(line ${lines})
      if(line MATCHES "^ +U (qlsn::.*)$")
        list(APPEND undefined_${c} "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^[0-9a-f]+ [TDBRVW] (qlsn::.*)$")
        string(MD5 id "${CMAKE_MATCH_1}")
        set(definer_${id} ${c})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES undefined_${c})
endforeach()
foreach(c ${QLSN_COMPONENTS})
  if(NOT DEFINED OBJECTS_${c})
    continue()
  endif()
  foreach(symbol ${undefined_${c}})
    string(MD5 id "${symbol}")
    if(DEFINED definer_${id})
      set(d ${definer_${id}})
      if(NOT d STREQUAL c AND NOT d IN_LIST QLSN_COMPONENT_${c}_USES)
        list(APPEND failures "${c} takes ${symbol} from ${d}, which it may not use")
      endif()
    endif()
  endforeach()
endforeach()

# ---- The documentation's table ----------------------------------------------------

file(READ ${ROOT}/docs/architecture.md document)
qlsn_component_table(table)
qlsn_with_component_table("${document}" "${table}" expected)
if(NOT expected STREQUAL document)
  list(APPEND failures "docs/architecture.md: the component table is not the rule's (run cmake -P cmake/ComponentTable.cmake)")
endif()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "component rule (cmake/Components.cmake):\n${text}")
endif()
