# The in-process server library the activation tests load, built like a
# deliverable server, and where the tests find it.
add_library(qm_test_inproc_server SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/inproc_server.cpp)
target_link_libraries(qm_test_inproc_server PRIVATE platform_com_rpc platform_com platform_base
  ${CMAKE_DL_LIBS})
set_target_properties(qm_test_inproc_server PROPERTIES CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
qm_check_includes(qm_test_inproc_server PROGRAM FILES tests/inproc_server.cpp)
add_dependencies(platform_com_rpc_tests qm_test_inproc_server)
target_compile_definitions(platform_com_rpc_tests PRIVATE
  QM_TEST_INPROC_SERVER="$<TARGET_FILE:qm_test_inproc_server>"
  QM_TEST_LIBRARY_WITHOUT_ENTRY="$<TARGET_FILE:platform_com_rpc>")
