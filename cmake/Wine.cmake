# Running the Windows build's programs on Linux: every test program, test
# discovery and build step that runs a program of this build goes through
# bin/wine-run, which runs it under wine64 in a Wine prefix of this build
# tree (never the user's ~/.wine). scripts/test.sh keeps one wineserver
# running for that prefix while the tests run (without it each program
# starts and stops a server of its own, seconds per program).
set(TARVIK_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
find_program(TARVIK_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TARVIK_WINE64 wine64)
if(NOT TARVIK_WINE64)
  message(FATAL_ERROR "wine64 is needed to run the Windows build's tests (Debian package wine64)")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${PROJECT_BINARY_DIR}/bin/wine-run
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/bin/wine-run)
# For test programs that start the bridge: the same, holding the port claim.
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run-claiming-port.in ${PROJECT_BINARY_DIR}/bin/wine-run-claiming-port
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
set(TARVIK_WINE_RUN_CLAIMING_PORT ${PROJECT_BINARY_DIR}/bin/wine-run-claiming-port)
