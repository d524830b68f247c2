# The table of components in docs/architecture.md, generated from the rule
# (cmake/Components.cmake). The table stands between two marker lines of the
# document; the test include_layers fails when it differs from what the rule
# gives. To write it after a change of the rule:
#
#   cmake -P cmake/ComponentTable.cmake
include(${CMAKE_CURRENT_LIST_DIR}/Components.cmake)

set(QLSN_COMPONENT_TABLE_BEGIN "<!-- components: generated from cmake/Components.cmake by cmake/ComponentTable.cmake -->")
set(QLSN_COMPONENT_TABLE_END "<!-- end of components -->")

# The markdown table, one row per component, in the rule's order.
function(qlsn_component_table out)
  set(text "| Component | Folder (targets) | Owns | May use |\n|---|---|---|---|\n")
  foreach(c ${QLSN_COMPONENTS})
    set(targets "")
    foreach(t ${QLSN_COMPONENT_${c}_TARGETS})
      list(APPEND targets "`${t}`")
    endforeach()
    list(JOIN targets ", " targets)
    set(uses ${QLSN_COMPONENT_${c}_USES})
    if(uses)
      list(JOIN uses ", " uses)
    else()
      set(uses "the public headers only")
    endif()
    string(APPEND text "| ${c} | `${QLSN_COMPONENT_${c}_FOLDER}/` (${targets}) | ${QLSN_COMPONENT_${c}_OWNS} | ${uses} |\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The document with its table section replaced by `table`; FATAL_ERROR when
# the markers are missing.
function(qlsn_with_component_table document table out)
  string(FIND "${document}" "${QLSN_COMPONENT_TABLE_BEGIN}\n" begin)
  string(FIND "${document}" "${QLSN_COMPONENT_TABLE_END}" end)
  if(begin LESS 0 OR end LESS begin)
    message(FATAL_ERROR "docs/architecture.md lacks the component table's marker lines")
  endif()
  string(LENGTH "${QLSN_COMPONENT_TABLE_BEGIN}\n" marker)
  math(EXPR body "${begin} + ${marker}")
  string(SUBSTRING "${document}" 0 ${body} head)
  string(SUBSTRING "${document}" ${end} -1 tail)
  set(${out} "${head}${table}${tail}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(doc ${CMAKE_CURRENT_LIST_DIR}/../docs/architecture.md)
  file(READ ${doc} document)
  qlsn_component_table(table)
  qlsn_with_component_table("${document}" "${table}" updated)
  if(NOT updated STREQUAL document)
    file(WRITE ${doc} "${updated}")
    message(STATUS "docs/architecture.md: component table written")
  endif()
endif()
