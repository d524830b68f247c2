# The components of the build and what each may use: the one rule of the
# layers. Every component is a folder and the CMake targets built from it.
# Each component of src/ is an object library whose target links are its
# USES below (src/CMakeLists.txt makes them from this table); the targets of
# the other components are made in their own folders, and the configure step
# fails when one of them links a component its USES do not name
# (qlsn_check_component_links, called by the top-level CMakeLists.txt). The
# test include_layers (tests/check_layers.cmake) checks, from the same table,
# every quoted include of a component's files, every library symbol an object
# of src/ takes from another component, and that the table in
# docs/architecture.md is the one this file generates
# (cmake/ComponentTable.cmake).
#
# The order is the layers' order: a component may use only components listed
# before it, so the graph has no cycle.
#
# qlsn_component(NAME FOLDER dir [TARGETS t...] [USES c...] OWNS text)
#   FOLDER   the folder of its files, relative to the source root
#   TARGETS  the CMake targets built from it; for a folder of src/ the object
#            library quelvorsn_NAME is implied
#   USES     the components whose headers it may include and whose symbols
#            it may take; none: only the public headers of include/
#   OWNS     what the component owns, for the documentation table
# Also read by scripts (cmake -P), which start without the policies of a
# project.
cmake_policy(VERSION 3.20)

set(QLSN_COMPONENTS "")
function(qlsn_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER;OWNS" "TARGETS;USES")
  foreach(used ${arg_USES})
    if(NOT used IN_LIST QLSN_COMPONENTS)
      message(FATAL_ERROR "component ${name} uses ${used}, which is not listed before it")
    endif()
  endforeach()
  set(targets ${arg_TARGETS})
  if(arg_FOLDER MATCHES "^src/" AND NOT targets)
    set(targets quelvorsn_${name})
  endif()
  set(QLSN_COMPONENTS ${QLSN_COMPONENTS} ${name} PARENT_SCOPE)
  set(QLSN_COMPONENT_${name}_FOLDER ${arg_FOLDER} PARENT_SCOPE)
  set(QLSN_COMPONENT_${name}_TARGETS ${targets} PARENT_SCOPE)
  set(QLSN_COMPONENT_${name}_USES ${arg_USES} PARENT_SCOPE)
  set(QLSN_COMPONENT_${name}_OWNS "${arg_OWNS}" PARENT_SCOPE)
endfunction()

# ---- The device library (src/) ------------------------------------------------

qlsn_component(protocol FOLDER src/protocol TARGETS quelvorsn_protocol
  OWNS "the wire: frame layout, CRC, little-endian helpers, the tables of packet types and data type sizes, and one encoder and one decoder per packet family (handshake, property and value requests and replies, status replies, events, data-object packets, streaming commands and stream packets in both numberings); the thread-safety attribute macros and the checked mutex, scoped lock and condition variable (`ThreadSafety.h`: `Mutex`, `MutexLock`, `Condition`) that the library and the transport share")
qlsn_component(base FOLDER src/base USES protocol
  OWNS "the checked device mutex (`DeviceMutex`, `DeviceLock`, `DeviceCondition`, `DeviceSync`) on protocol's thread-safety attributes, the `Timeouts` struct, `SpinPolicy`")
qlsn_component(io FOLDER src/io
  OWNS "`Transport`: the table of the transport functions the library calls, by default the linked `QL_IO_` functions")
qlsn_component(values FOLDER src/values USES protocol
  OWNS "the five application value types and their conversions to and from the device's data types")
qlsn_component(events FOLDER src/events USES base
  OWNS "`EventQueue`: records, error events, waits and cancels")
qlsn_component(link FOLDER src/link USES base events io protocol
  OWNS "`LinkState` (transport handle, open/closed/lost, CRC mode, numbering class), `RequestEngine` (32 slots, request ids, waits, timeouts), `ReceivePath` (frame reassembly and the one dispatch table)")
qlsn_component(model FOLDER src/model USES base protocol values
  OWNS "`DeviceModel`: channels and data sources, and its property hooks: the model keys, a source's delivery type (library key 0xF000), the encoding and binary exponent the device accepted")
qlsn_component(properties FOLDER src/properties USES base events link protocol
  OWNS "`DeviceProperties`: property get and set requests to the device and the decoding of their value replies; `PropertyRouter`: property reads and writes as the application sees them, and the one table of which component answers, checks or follows which property (the hooks registered by `device/`)")
qlsn_component(streaming FOLDER src/streaming USES base events link model properties protocol values
  OWNS "streaming by role: `StreamConfig` (selection, settings, layout, state flags, and its property hooks: streaming on and off, mode, selection, the library's buffer settings), `FramePool` (the frame buffers and the application's calls on them), `StreamReceiver` (the stream packet handlers and the state only the receive thread may touch), `StreamControl` (the prepare step and the streaming commands); decoding of stream packets")
qlsn_component(sources FOLDER src/sources USES base events link model protocol values
  OWNS "`SingleValues`: one value of one data source on request")
qlsn_component(dataobjects FOLDER src/dataobjects USES base events link properties protocol
  OWNS "`ObjectTransfer`: chunked reads and writes of named data objects")
qlsn_component(connection FOLDER src/connection USES base events io link model properties protocol streaming
  OWNS "`Connection`: the open sequence (transport, handshake, version check, model loading, streaming reset), close, cancel, lost links")
qlsn_component(discovery FOLDER src/discovery USES io
  OWNS "listing devices and interfaces through the transport")
qlsn_component(device FOLDER src/device
  USES base connection dataobjects events io link model properties protocol sources streaming
  OWNS "`Device`: the composition of the components above, in construction order, the receive path's routes, the property router's table, and one operation per export family")
qlsn_component(api FOLDER src/api USES base device discovery protocol
  OWNS "the 31 exported functions and the handle table")

# ---- Around the library -------------------------------------------------------

qlsn_component(devsim FOLDER devsim TARGETS qlsn_devsim qlsn_recording_reader qlsn-devsim USES protocol
  OWNS "the device simulator: its session (the device side of the protocol), profiles, signals, data objects, replays of recordings (the HDF5 reader apart, as it links HDF5), and the qlsn-devsim server")
qlsn_component(transport FOLDER transport TARGETS quelvorio_obj QuelvorIO QuelvorIO_replay USES devsim protocol
  OWNS "`libQuelvorIO.so`, the transport library: the sim://, tcp:// and usb: backends behind the `QL_IO_` functions, chosen by the locator schemes of `QL_IO_LOCATOR_SCHEMES` (`Locators.h`), with protocol's checked locks (`Sync.h`), and the replay module it loads on demand")
qlsn_component(library FOLDER include TARGETS QuelvorSN USES protocol api transport
  OWNS "`libQuelvorSN.so` as its users see it: the public headers and the 31 exported functions, built from the objects of the components of src/ and linked to the transport library")
qlsn_component(tools FOLDER tools TARGETS qlsn_tool qlsn USES library
  OWNS "the `qlsn` command-line tool, written against the public headers like any application")
qlsn_component(support FOLDER tests/support TARGETS qlsn_fakeio USES protocol
  OWNS "the unit tests' fake transport: a scripted device behind the `QL_IO_` functions")

# The other test folders whose includes the rule covers: the transport tests
# and the USB emulator speak the wire through the protocol component alone.
set(QLSN_PROTOCOL_ONLY_FOLDERS tests/transport tests/usb tests/usb/emulator)

# Fails the configure step when a target of a component links a target of a
# component that its USES do not name. Called once every target exists.
function(qlsn_check_component_links)
  foreach(c ${QLSN_COMPONENTS})
    foreach(t ${QLSN_COMPONENT_${c}_TARGETS})
      set(component_of_${t} ${c})
    endforeach()
  endforeach()
  set(failures "")
  foreach(c ${QLSN_COMPONENTS})
    set(allowed ${QLSN_COMPONENT_${c}_USES})
    foreach(t ${QLSN_COMPONENT_${c}_TARGETS})
      if(NOT TARGET ${t})
        continue()
      endif()
      get_target_property(links ${t} LINK_LIBRARIES)
      if(NOT links)
        continue()
      endif()
      foreach(l ${links})
        # $<LINK_ONLY:x> and similar wrappers name the target inside.
        string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" l "${l}")
        if(DEFINED component_of_${l})
          set(used ${component_of_${l}})
          if(NOT used STREQUAL c AND NOT used IN_LIST allowed)
            list(APPEND failures "${t} (${c}) links ${l} (${used})")
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "links against the component rule (cmake/Components.cmake):\n  ${text}")
  endif()
endfunction()
