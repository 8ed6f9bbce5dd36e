# A local server program the activation tests start as a service through
# the supervisor backend.
add_executable(qm_test_local_server ${CMAKE_CURRENT_SOURCE_DIR}/tests/local_server_program.cpp)
target_link_libraries(qm_test_local_server PRIVATE platform_com_rpc platform_base
  Threads::Threads)
qm_check_includes(qm_test_local_server PROGRAM FILES tests/local_server_program.cpp)
add_dependencies(platform_com_rpc_tests qm_test_local_server qmsupervisor)
target_compile_definitions(platform_com_rpc_tests PRIVATE
  QM_TEST_LOCAL_SERVER="$<TARGET_FILE:qm_test_local_server>")
