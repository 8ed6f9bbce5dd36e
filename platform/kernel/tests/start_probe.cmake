# qm_start_probe: a program that says how it was started (signals and
# descriptors), for the tests of every path that starts a program.
add_executable(qm_start_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/start_probe.cpp)
qm_check_includes(qm_start_probe PROGRAM FILES tests/start_probe.cpp)
add_dependencies(platform_kernel_tests qm_start_probe)
target_compile_definitions(platform_kernel_tests PRIVATE
  QM_START_PROBE="$<TARGET_FILE:qm_start_probe>")
