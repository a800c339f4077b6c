# Run by CTest (see CMakeLists.txt) with BUILD_DIR, WORK_DIR, SOURCE_DIR,
# GENERATOR, C_COMPILER, CXX_COMPILER, LIBDIR, DESKTOP_MODULE (the window's
# module, empty without one), PYTHON (empty: no Python modules) and PYTHON_DIR.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(installed include/tilvane/tilvane.h include/tilvane/tilvane.hpp share/tilvane/web/tilvane.js)
if(DESKTOP_MODULE)
  # Beside the library, where the library looks for it.
  list(APPEND installed ${LIBDIR}/${DESKTOP_MODULE})
endif()
foreach(file IN LISTS installed)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cxx -B ${WORK_DIR}/cxx -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cxx)
run(${WORK_DIR}/cxx/consumer)
expect_consumer_output("C++ consumer" ${prefix})

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs tilvane)
separate_arguments(flags UNIX_COMMAND "${output}")
run(${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror ${SOURCE_DIR}/c/consumer.c ${flags}
    -o ${WORK_DIR}/c-consumer)
# No LD_LIBRARY_PATH: the flags of tilvane.pc lead the program to the library.
unset(ENV{LD_LIBRARY_PATH})
run(${WORK_DIR}/c-consumer)
expect_consumer_output("C consumer" ${prefix})

if(PYTHON)
  # No LD_LIBRARY_PATH: the installed modules find libtilvane by themselves.
  set(ENV{PYTHONPATH} ${prefix}/${PYTHON_DIR})
  run(${PYTHON} -B ${SOURCE_DIR}/consumer.py ${prefix})
  expect_consumer_output("Python consumer" ${prefix})
  # A typed application sees the installed stubs.
  run(${PYTHON} -B ${SOURCE_DIR}/typed/typecheck.py ${PYTHON})
endif()
