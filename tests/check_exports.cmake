# Fails unless the library's dynamic symbol table defines exactly the 31 QL_SN_ functions.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(expected
  QL_SN_AcquireBuffer QL_SN_Cancel QL_SN_Close QL_SN_CopyBuffer QL_SN_EPK
  QL_SN_EnumerateDevices QL_SN_EnumerateInterfaces QL_SN_GetBufferInfo QL_SN_GetDataSource
  QL_SN_GetFrameElementDataSource QL_SN_GetFrameElementIndex QL_SN_GetFullVersionString
  QL_SN_GetProperty_f32 QL_SN_GetProperty_f64 QL_SN_GetProperty_i32 QL_SN_GetProperty_i64
  QL_SN_GetProperty_s QL_SN_GetValue_f64 QL_SN_GetValue_i64 QL_SN_Open QL_SN_ReadDataObject
  QL_SN_ReleaseBuffer QL_SN_ResetStreamingConfiguration QL_SN_SetProperty_f32
  QL_SN_SetProperty_f64 QL_SN_SetProperty_i32 QL_SN_SetProperty_i64 QL_SN_SetProperty_s
  QL_SN_SetStreamingMode QL_SN_WaitForEvent QL_SN_WriteDataObject)
string(REPLACE "\n" ";" lines "${out}")
set(found)
foreach(line ${lines})
  string(REGEX MATCH "[^ ]+$" sym "${line}")
  if(sym)
    list(APPEND found ${sym})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ.\nexpected: ${expected}\nfound: ${found}")
endif()
list(LENGTH found n)
message(STATUS "exactly ${n} QL_SN_ exports")
