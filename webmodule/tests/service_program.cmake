# The tests' "RMsvc" (service_program.cpp) and the module tests that run
# against it: built into a folder of its own so its name does not meet the
# real program's.
add_executable(webmodule_test_service ${CMAKE_CURRENT_SOURCE_DIR}/tests/service_program.cpp)
target_link_libraries(webmodule_test_service PRIVATE webmodule Common_mapping Common_rules Common_foundation
  platform_xml platform_kernel platform_com platform_base Threads::Threads)
set_target_properties(webmodule_test_service PROPERTIES OUTPUT_NAME RMsvc
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/test_service")
qm_check_includes(webmodule_test_service PROGRAM FILES tests/service_program.cpp)
add_dependencies(webmodule_tests webmodule_test_service Brackwater)
target_link_libraries(webmodule_tests PRIVATE platform_registry platform_kernel platform_xml)
target_compile_definitions(webmodule_tests PRIVATE
  QM_WEBMODULE_TEST_SERVICE="$<TARGET_FILE:webmodule_test_service>"
  QM_BRACKWATER_MODULE="$<TARGET_FILE:Brackwater>")
