# Run by CTest with BUILD_DIR, WORK_DIR, EXAMPLES_DIR, GENERATOR,
# CXX_COMPILER, C_COMPILER and LIBDIR: installs the build into a fresh
# prefix, builds examples/cpp there with find_package(tilvane) and
# examples/c with its Makefile (pkg-config).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../package/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

run(${CMAKE_COMMAND} -S ${EXAMPLES_DIR}/cpp -B ${WORK_DIR}/cpp -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cpp)

# make builds in the example's own folder: work on a copy.
file(COPY ${EXAMPLES_DIR}/c/ DESTINATION ${WORK_DIR}/c PATTERN tilvane.js EXCLUDE PATTERN greet EXCLUDE)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(make -C ${WORK_DIR}/c CC=${C_COMPILER})
