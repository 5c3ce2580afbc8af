# Runs "tarvik-sim --start --seconds 2" and fails unless it ends with status 0,
# printed the menu, the started text in green for 5 seconds, a status line
# and a summary that counts answered data requests. With -DREPLAY=file.csv it
# replays that file and the status line must show -DAIRCRAFT (a pattern).
# Run as: cmake -DPROGRAM=path [-DLAUNCHER=wine-run] [-DREPLAY=csv -DAIRCRAFT=pattern] -P CheckTarvikSim.cmake
set(replay_arguments)
if(REPLAY)
  set(replay_arguments --replay ${REPLAY})
endif()
if(NOT AIRCRAFT)
  set(AIRCRAFT "[0-9.]+ N, [0-9.]+ E, [0-9]+ m")
endif()
# A program without the tests' claim may still listen on the port (one
# started by hand, or left by a run of another build): wait, for 30 seconds
# at most, until a socket can bind it, as the bridge tests do. Binding, unlike
# connecting, leaves whoever serves there undisturbed.
execute_process(COMMAND python3 -c [[
import socket, sys, time
for attempt in range(600):
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("0.0.0.0", 21778))
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
    finally:
        probe.close()
sys.exit(1)
]] RESULT_VARIABLE port_free)
if(NOT port_free STREQUAL "0")
  message(FATAL_ERROR "another program holds port 21778")
endif()
execute_process(COMMAND ${LAUNCHER} ${PROGRAM} --start --seconds 2 ${replay_arguments}
  INPUT_FILE /dev/null
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
  TIMEOUT 30)
message("${output}${errors}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "tarvik-sim ended with ${status}")
endif()
set(expected
  "menu: Quorva Tarvik Bridge  \\(event 1\\)"
  "menu:   Start bridge  \\(event 100\\)"
  "menu:   Stop bridge  \\(event 101\\)"
  "menu:   Status  \\(event 102\\)"
  "menu:   Aircraft data  \\(event 103\\)"
  "text, green, 5.0 s: Quorva Tarvik Bridge started"
  "status: bridge active, serving on port 21778, 0 clients; aircraft ${AIRCRAFT}"
  "timer [0-9]+ killed"
  "connection \"TarvikBridge\" closed"
  "tarvik-sim: ran [0-9.]+ s; ([0-9]+) data requests answered")
foreach(pattern IN LISTS expected)
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "tarvik-sim printed nothing like \"${pattern}\"")
  endif()
endforeach()
string(REGEX MATCH "; ([0-9]+) data requests answered" found "${output}")
if(CMAKE_MATCH_1 LESS 5 OR CMAKE_MATCH_1 GREATER 25)
  message(FATAL_ERROR "tarvik-sim answered ${CMAKE_MATCH_1} data requests in 2 seconds; about 20 expected")
endif()
