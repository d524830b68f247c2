# Fails when an object compiled for a wider instruction set (the stream
# decoders built for x86-64-v3 / -v4) defines code the linker could share with
# the rest of the library: a weak or unique symbol (an inline function or a
# template instantiated there) may be picked for every caller, which would run
# AVX2 or AVX-512 instructions on a CPU without them. Allowed are the choosers
# in the set's own namespace, local symbols, and read-only type information.
#   -DOBJECTS="a.o|b.o|..."  the library's object files
string(REPLACE "|" ";" objects "${OBJECTS}")
set(checked 0)
foreach(obj ${objects})
  if(NOT obj MATCHES "FrameDecodingX86V[0-9]+\\.cpp\\.o$")
    continue()
  endif()
  execute_process(COMMAND nm -C --defined-only ${obj} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${obj}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line ${lines})
    # "ADDRESS TYPE NAME"; lower-case types other than u and v are local.
    if(NOT line MATCHES "^[0-9a-f]* ([A-Za-z]) (.*)$")
      continue()
    endif()
    set(type ${CMAKE_MATCH_1})
    set(name "${CMAKE_MATCH_2}")
    if(type MATCHES "^[a-tw-z]$")
      continue()
    endif()
    if(type STREQUAL "T" AND name MATCHES "^qlsn::decode_x86_64_v[0-9]+::")
      continue()
    endif()
    if(name MATCHES "^typeinfo (name )?for ")
      continue()
    endif()
    message(FATAL_ERROR "${obj} defines '${type} ${name}', which other objects could link to")
  endforeach()
  math(EXPR checked "${checked} + 1")
endforeach()
message(STATUS "${checked} wide decoder objects define nothing shared")
