# The interface header compiled as strict C11 inside the test program, so a
# C host and the C++ module are checked to see one layout.
target_sources(platform_isapi_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests/isapi_c_view.c")
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/tests/isapi_c_view.c"
  PROPERTIES COMPILE_OPTIONS "-std=c11;-pedantic-errors")
