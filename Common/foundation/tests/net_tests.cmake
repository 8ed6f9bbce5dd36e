# The loopback mail server (a Python script) that the mail tests start.
target_compile_definitions(Common_foundation_tests PRIVATE
  QM_NET_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests")
