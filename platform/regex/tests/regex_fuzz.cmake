# The libFuzzer target over the regex parser and matcher. The main build uses
# g++, so the fuzzer is compiled by clang++-14 directly (Debian's clang-14 and
# libclang-rt-14-dev) and run for a bounded time as a test.
find_program(QM_CLANGXX14 clang++-14)
if(QM_CLANGXX14 AND NOT QM_SANITIZE)
  set(_regex_fuzz_bin "${CMAKE_CURRENT_BINARY_DIR}/regex_fuzzer")
  set(_regex_fuzz_src
    "${PROJECT_SOURCE_DIR}/platform/regex/tests/regex_fuzzer.cpp"
    "${PROJECT_SOURCE_DIR}/platform/regex/regex.cpp"
    "${PROJECT_SOURCE_DIR}/platform/regex/regex_compile.cpp")
  file(GLOB _regex_fuzz_headers CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/platform/regex/*.h" "${PROJECT_SOURCE_DIR}/platform/regex/internal/*.h")
  add_custom_command(
    OUTPUT "${_regex_fuzz_bin}"
    COMMAND "${QM_CLANGXX14}" -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I "${PROJECT_SOURCE_DIR}" ${_regex_fuzz_src} -o "${_regex_fuzz_bin}"
    DEPENDS ${_regex_fuzz_src} ${_regex_fuzz_headers}
    COMMENT "Building the regex fuzzer with clang++-14"
    VERBATIM)
  add_custom_target(platform_regex_fuzzer ALL DEPENDS "${_regex_fuzz_bin}")
  set(_regex_fuzz_corpus "${CMAKE_CURRENT_BINARY_DIR}/regex_fuzz_corpus")
  file(MAKE_DIRECTORY "${_regex_fuzz_corpus}")
  add_test(NAME platform_regex_fuzz
    COMMAND "${_regex_fuzz_bin}" -max_total_time=45 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1
            "-dict=${PROJECT_SOURCE_DIR}/platform/regex/tests/regex_fuzz.dict" "${_regex_fuzz_corpus}")
  set_tests_properties(platform_regex_fuzz PROPERTIES LABELS "platform/regex" TIMEOUT 180)
elseif(NOT QM_CLANGXX14)
  message(STATUS "clang++-14 not found: the regex fuzzer is not built")
endif()
