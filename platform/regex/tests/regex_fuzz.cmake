# The libFuzzer target over the regex parser and matcher, run for a bounded
# time as a test (see cmake/QuillmarchFuzz.cmake).
include(${PROJECT_SOURCE_DIR}/cmake/QuillmarchFuzz.cmake)
file(GLOB _regex_fuzz_headers CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/platform/regex/*.h" "${PROJECT_SOURCE_DIR}/platform/regex/internal/*.h")
qm_fuzz_test(platform_regex_fuzz
  SOURCES "${PROJECT_SOURCE_DIR}/platform/regex/tests/regex_fuzzer.cpp"
          "${PROJECT_SOURCE_DIR}/platform/regex/regex.cpp"
          "${PROJECT_SOURCE_DIR}/platform/regex/regex_compile.cpp"
  HEADERS ${_regex_fuzz_headers}
  DICT "${PROJECT_SOURCE_DIR}/platform/regex/tests/regex_fuzz.dict"
  SECONDS 45)
