# Run by CTest with TILVANE_SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER,
# C_COMPILER, PYTHON and LIBDIR: builds what scripts/run-demo.sh builds (the
# demo only) in a fresh build folder, then installs that folder. The install
# must succeed and hold all that was built, though not everything was.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${TILVANE_SOURCE_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DPython3_EXECUTABLE=${PYTHON}
    # The build's shape is under test, not its code: unoptimised, it builds in
    # a fraction of the time.
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DTILVANE_TESTS=OFF)
# Other tests run beside this one: a share of the machine only.
run(${CMAKE_COMMAND} --build ${build} --parallel 3 --target Client)
run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})

foreach(file include/tilvane/tilvane.h include/tilvane/tilvane.hpp share/tilvane/web/tilvane.js
             ${LIBDIR}/libtilvane.so.0 ${LIBDIR}/libtilvane-desktop.so ${LIBDIR}/pkgconfig/tilvane.pc
             ${LIBDIR}/cmake/tilvane/tilvaneConfig.cmake ${LIBDIR}/cmake/tilvane/tilvaneTargets.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "installed after the demo's build, but without ${file}")
  endif()
endforeach()
