# build/bench/webmodule (the target is named apart from the webmodule library).
qm_bench(webmodule_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webmodule.cpp
  DEPS webmodule Common_mapping Common_rules platform_isapi_testhost platform_base)
set_target_properties(webmodule_bench PROPERTIES OUTPUT_NAME webmodule)
add_dependencies(webmodule_bench Brackwater webmodule_test_service)
target_compile_definitions(webmodule_bench PRIVATE
  QM_WEBMODULE_TEST_SERVICE="$<TARGET_FILE:webmodule_test_service>"
  QM_BRACKWATER_MODULE="$<TARGET_FILE:Brackwater>")
