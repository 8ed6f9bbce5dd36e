target_compile_definitions(Common_rules_tests PRIVATE
  QM_RULES_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
