# build/bench/futex_hash.so: preloaded into the Apaches of the Apache
# benchmarks (apache_lib.sh) so that the futex hash of each of their
# processes is one size, whatever a start's addresses.
add_library(bench_futex_hash MODULE ${CMAKE_CURRENT_SOURCE_DIR}/futex_hash.cpp)
target_link_libraries(bench_futex_hash PRIVATE Threads::Threads)
set_target_properties(bench_futex_hash PROPERTIES
  PREFIX "" OUTPUT_NAME futex_hash LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
qm_check_includes(bench_futex_hash PROGRAM FILES futex_hash.cpp)
