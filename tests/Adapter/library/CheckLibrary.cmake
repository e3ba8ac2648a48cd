# Checks of the shipped libraries, run by ctest as
#   cmake -DCHECK=<check> -DENGINE=<engine .so> -DWINDOW=<window .so> -DREADME=<README.md> -P CheckLibrary.cmake
# exports  the engine's dynamic symbols are the client's functions, no more,
#          no fewer, each of the version node NORVELVE_1
# soname   both libraries carry the SONAME that the README names
# window   the engine takes the window stand-in from the window library (one
#          registry of buffer handles with its client) and keeps no copy;
#          the window library keeps its platform layer to itself
# client   -DCLIENT=<program> loads both libraries and carries no engine code
#          of its own; -DLINKED=<program> has the engine linked in and loads
#          neither, since one process holds one engine
cmake_minimum_required(VERSION 3.25)

# The exported functions of the client API, in the order of its table.
set(CLIENT_FUNCTIONS
  KivoGetInstance KivoDeleteInstance KivoStartPreview KivoStopPreview KivoSetPreviewSurface
  KivoSetDisplaySurface KivoSwitchCamera KivoSetRotation KivoCaptureSurfaceImage KivoSendStillImage
  KivoSetCameraEffect KivoStartChannel KivoStopChannel KivoModifyCall KivoHoldChannel KivoResumeChannel
  KivoModifyChannel KivoSetPreviewResolution KivoAddEventListener KivoRemoveEventListener
  KivoGetLastFrameTime KivoSetFrameDelayTime KivoGetRtcpTimeInfo KivoGetCodecCapacity
  KivoSendGeneralEvent KivoSetNetworkQoS KivoStartRecording KivoStopRecording KivoGetCameraInfo
  KivoStartEmojiEffect KivoStopEmojiEffect KivoGetImageReader KivoReleaseImageReader KivoGetFilterSurface
  KivoReleaseFilterSurface KivoSetLogDumpHandler)

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Lines of `nm` output, "name type ..." (POSIX format), as a list.
function(symbols out)
  run(text nm --format=posix ${ARGN})
  string(REPLACE "\n" ";" lines "${text}")
  list(FILTER lines EXCLUDE REGEX "^$")
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

function(soname out library)
  run(text readelf -d ${library})
  if(NOT text MATCHES "Library soname: \\[([^]]+)\\]")
    message(FATAL_ERROR "${library} has no SONAME")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

function(check_exports)
  symbols(lines -D --defined-only ${ENGINE})
  set(names)
  set(nodes)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([^ ]+) ([A-Za-z])" _ "${line}")
    set(symbol ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2 STREQUAL "A")
      list(APPEND nodes ${symbol})  # a version node
    elseif(symbol MATCHES "^([^@]+)@@NORVELVE_1$")
      list(APPEND names ${CMAKE_MATCH_1})
    else()
      message(SEND_ERROR "exported without the version NORVELVE_1: ${symbol}")
    endif()
  endforeach()
  if(NOT nodes STREQUAL "NORVELVE_1")
    message(SEND_ERROR "version nodes: '${nodes}', expected NORVELVE_1")
  endif()
  set(missing ${CLIENT_FUNCTIONS})
  list(REMOVE_ITEM missing ${names})
  set(extra ${names})
  list(REMOVE_ITEM extra ${CLIENT_FUNCTIONS})
  list(LENGTH CLIENT_FUNCTIONS expected)
  list(LENGTH names found)
  if(missing OR extra OR NOT found EQUAL expected)
    message(FATAL_ERROR "exports differ from the ${expected} client functions: missing '${missing}', "
                        "extra '${extra}', ${found} exported")
  endif()
endfunction()

function(check_soname library label)
  soname(name ${library})
  file(READ ${README} readme)
  if(NOT readme MATCHES "\n\\| ${label} \\| `([^`]+)` \\|")
    message(FATAL_ERROR "the README names no SONAME for the ${label}")
  endif()
  if(NOT name STREQUAL CMAKE_MATCH_1)
    message(FATAL_ERROR "${library}: SONAME ${name}, the README says ${CMAKE_MATCH_1}")
  endif()
endfunction()

function(check_window)
  soname(window_soname ${WINDOW})
  run(dynamic readelf -d ${ENGINE})
  string(FIND "${dynamic}" "Shared library: [${window_soname}]" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the engine does not load ${window_soname}")
  endif()
  # The registry's functions are the window library's, met undefined in the
  # engine; neither they nor the surfaces are defined inside it.
  set(taken _ZN7android19GraphicBufferMapper3getEv _ZNK7android7RefBase9incStrongEPKv)
  set(not_carried ${taken} _Z23WindowTestCreateSurfaceRK18SurfaceTestOptions
                  _ZN7android7Surface11queueBufferEP19ANativeWindowBufferi)
  symbols(undefined -D --undefined-only ${ENGINE})
  symbols(defined --defined-only ${ENGINE})
  foreach(f IN LISTS taken)
    if(NOT undefined MATCHES "(^|;)${f}@NORVELVE_WINDOW_1 U")
      message(SEND_ERROR "the engine does not take ${f} from the window library")
    endif()
  endforeach()
  foreach(f IN LISTS not_carried)
    if(defined MATCHES "(^|;)${f} ")
      message(SEND_ERROR "the engine carries its own ${f}")
    endif()
  endforeach()
  symbols(window_exports -D --defined-only ${WINDOW})
  if(NOT window_exports MATCHES "(^|;)_ZN7android19GraphicBufferMapper3getEv@@NORVELVE_WINDOW_1 T")
    message(SEND_ERROR "the window library does not export its graphic buffer mapper")
  endif()
  if(window_exports MATCHES "(^|;)QOZ")
    message(SEND_ERROR "the window library exports the platform layer it uses")
  endif()
endfunction()

function(needed out program)
  run(text readelf -d ${program})
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" lines "${text}")
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" names "${lines}")
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(check_client)
  soname(engine_soname ${ENGINE})
  soname(window_soname ${WINDOW})
  needed(client_needs ${CLIENT})
  foreach(lib ${engine_soname} ${window_soname})
    if(NOT lib IN_LIST client_needs)
      message(SEND_ERROR "${CLIENT} does not load ${lib}")
    endif()
  endforeach()
  run(defined nm -C --defined-only ${CLIENT})
  foreach(engine_code "QOZ[A-Za-z]+\\(" "NorvelVideoEngineLib::" "CControlManager::" "KivoConcreteAdapter::"
                      "KivoGetInstance" "GraphicBufferMapper::get" "CVideoCapture::")
    if(defined MATCHES "${engine_code}")
      message(SEND_ERROR "${CLIENT} carries engine code of its own: ${CMAKE_MATCH_0}")
    endif()
  endforeach()
  needed(linked_needs ${LINKED})
  foreach(lib ${engine_soname} ${window_soname})
    if(lib IN_LIST linked_needs)
      message(SEND_ERROR "${LINKED} has the engine linked in and loads ${lib} too")
    endif()
  endforeach()
endfunction()

if(CHECK STREQUAL "exports")
  check_exports()
elseif(CHECK STREQUAL "soname")
  check_soname(${ENGINE} "engine library")
  check_soname(${WINDOW} "window library")
elseif(CHECK STREQUAL "window")
  check_window()
elseif(CHECK STREQUAL "client")
  check_client()
else()
  message(FATAL_ERROR "unknown check '${CHECK}'")
endif()
