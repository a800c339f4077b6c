# Run by CTest with HOW, SOURCE_DIR (this folder), TILVANE_SOURCE_DIR,
# WORK_DIR, GENERATOR and CXX_COMPILER: builds the subproject consumer, runs
# it, and checks that installing it installs nothing of tilvane.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/subproject -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    # The build's shape is under test, not its code: unoptimised, it builds in
    # a fraction of the time.
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0
    -DHOW=${HOW} -DTILVANE_SOURCE_DIR=${TILVANE_SOURCE_DIR})
# Other tests run beside this one: a share of the machine only.
run(${CMAKE_COMMAND} --build ${build} --parallel 3)

run(${build}/consumer)
expect_consumer_output("${HOW} consumer" ${build})

run(${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/prefix)
file(GLOB_RECURSE installed ${WORK_DIR}/prefix/*)
if(installed)
  message(FATAL_ERROR "tilvane as a subproject installed files:\n${installed}")
endif()
