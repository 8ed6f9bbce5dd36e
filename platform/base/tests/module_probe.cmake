# A shared library for the module-path tests, loaded by its path.
add_library(platform_base_module_probe SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/module_probe.cpp)
add_dependencies(platform_base_tests platform_base_module_probe)
target_compile_definitions(platform_base_tests PRIVATE
  QM_MODULE_PROBE="$<TARGET_FILE:platform_base_module_probe>")
