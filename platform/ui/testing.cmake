# The scripted host and recording pickers (testing/): a library for the tests
# of every module that shows dialogs.
file(GLOB ui_testing_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp")
file(GLOB ui_testing_files CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/testing/*.h")
add_library(platform_ui_testing STATIC ${ui_testing_sources})
target_link_libraries(platform_ui_testing PUBLIC platform_ui)
qm_check_includes(platform_ui_testing PROGRAM FILES ${ui_testing_files})
