# Our regex engine against PCRE2 (16-bit, no JIT) on the token dictionary's
# category patterns.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_PCRE2_16 REQUIRED IMPORTED_TARGET libpcre2-16)
qm_bench(regex_categories
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/regex_categories.cpp
  DEPS platform_regex PkgConfig::QM_PCRE2_16)
