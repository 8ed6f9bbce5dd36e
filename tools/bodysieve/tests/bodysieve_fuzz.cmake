# The libFuzzer target over the multipart reader and the output encoding,
# run for a bounded time as a test.
include(${PROJECT_SOURCE_DIR}/cmake/QuillmarchFuzz.cmake)
file(GLOB _sieve_headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
qm_fuzz_test(tools_bodysieve_fuzz
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/bodysieve_fuzzer.cpp"
          "${CMAKE_CURRENT_SOURCE_DIR}/multipart.cpp"
          "${CMAKE_CURRENT_SOURCE_DIR}/form_text.cpp"
  HEADERS ${_sieve_headers}
  DICT "${CMAKE_CURRENT_SOURCE_DIR}/tests/bodysieve_fuzz.dict"
  SECONDS 30
  ARGS -max_len=65536)
