# A web module built like Brackwater.so, for the glue tests (loaded by path).
add_library(platform_isapi_glue_probe SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/glue_probe.cpp)
qm_isapi_module(platform_isapi_glue_probe)
qm_check_includes(platform_isapi_glue_probe PROGRAM FILES tests/glue_probe.cpp)
add_dependencies(platform_isapi_tests platform_isapi_glue_probe)
target_link_libraries(platform_isapi_tests PRIVATE platform_kernel ${CMAKE_DL_LIBS})
target_compile_definitions(platform_isapi_tests PRIVATE
  QM_ISAPI_GLUE_PROBE="$<TARGET_FILE:platform_isapi_glue_probe>")
