# The module of the one-platform-per-process tests, built as a deliverable
# is (Common code static and private, platform libraries shared) and loaded
# by its path.
add_library(Common_foundation_test_module SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_module.cpp)
target_link_libraries(Common_foundation_test_module PRIVATE
  Common_foundation platform_base platform_kernel platform_registry)
add_dependencies(Common_foundation_tests Common_foundation_test_module)
target_compile_definitions(Common_foundation_tests PRIVATE
  QM_TEST_MODULE="$<TARGET_FILE:Common_foundation_test_module>")
target_link_libraries(Common_foundation_tests PRIVATE ${CMAKE_DL_LIBS})
