# The libFuzzer target over the filter's parameter parsing, run for a
# bounded time as a test.
include(${PROJECT_SOURCE_DIR}/cmake/QuillmarchFuzz.cmake)
qm_fuzz_test(webmodule_filter_parameters_fuzz
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/filter_parameters_fuzzer.cpp"
          "${CMAKE_CURRENT_SOURCE_DIR}/filter_parameters.cpp"
          "${PROJECT_SOURCE_DIR}/Common/mapping/param_string.cpp"
  HEADERS "${CMAKE_CURRENT_SOURCE_DIR}/filter_parameters.h"
          "${PROJECT_SOURCE_DIR}/Common/mapping/param_string.h"
  DICT "${CMAKE_CURRENT_SOURCE_DIR}/tests/filter_parameters_fuzz.dict"
  SECONDS 30
  ARGS -max_len=8192)
