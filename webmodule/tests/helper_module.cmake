# A small web module over the request helpers, driven by the test host.
add_library(webmodule_helper_module SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_module.cpp)
target_link_libraries(webmodule_helper_module PRIVATE webmodule)
qm_isapi_module(webmodule_helper_module)
qm_check_includes(webmodule_helper_module PROGRAM FILES tests/helper_module.cpp)
target_link_libraries(webmodule_tests PRIVATE platform_isapi_testhost)
add_dependencies(webmodule_tests webmodule_helper_module)
target_compile_definitions(webmodule_tests PRIVATE
  QM_WEBMODULE_HELPER_MODULE="$<TARGET_FILE:webmodule_helper_module>")
