# Installs Core from the build tree into a fresh prefix, then configures,
# builds and runs a consumer project that finds it with find_package.
# -DBUILD_DIR, -DSOURCE_DIR (the consumer), -DWORK_DIR, -DCXX, -DFLAGS; a
# cross build adds -DTOOLCHAIN (its toolchain file) and -DLAUNCHER (what runs
# its programs here) and -DSUFFIX (of program files).
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix --component Unspecified
  RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
  message(FATAL_ERROR "installing Core failed: ${result}")
endif()
if(NOT EXISTS ${WORK_DIR}/prefix/include/Core/Utility/Object/BaseObject.h)
  message(FATAL_ERROR "the installed headers keep their layer folders")
endif()
if(TOOLCHAIN)
  set(compiler -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH)
else()
  set(compiler -DCMAKE_CXX_COMPILER=${CXX})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja
  ${compiler} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
  "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result)
  message(FATAL_ERROR "configuring the consumer failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result)
  message(FATAL_ERROR "building the consumer failed:\n${out}")
endif()
execute_process(COMMAND ${LAUNCHER} ${WORK_DIR}/build/core-consumer${SUFFIX} RESULT_VARIABLE result OUTPUT_VARIABLE out)
string(REPLACE "\r\n" "\n" out "${out}")  # a Windows program's text-mode standard output
if(result OR NOT out STREQUAL "{\"alt\":566}\n")
  message(FATAL_ERROR "the consumer printed '${out}' (status ${result})")
endif()
