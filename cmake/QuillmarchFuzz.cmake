# qm_fuzz_test(<name> SOURCES ... [HEADERS ...] [DICT <file>] [SECONDS <n>]
#              [LABEL <label>] [ARGS ...] [INCLUDES ...] [DEFINES ...]
#              [LIBS ...])
#   A libFuzzer target over attacker-facing parsers. The main build uses g++,
#   so the fuzzer is compiled by clang++-14 directly (Debian's clang-14 and
#   libclang-rt-14-dev) with ASan and UBSan, built with ALL, and run as the
#   CTest test <name> for SECONDS (default 30) on a corpus kept in the build
#   folder. SOURCES are full paths and must not need other libraries; HEADERS
#   only make the target rebuild when they change. INCLUDES are more include
#   folders (generated headers), DEFINES preprocessor definitions (NAME=value),
#   LIBS more linker arguments (-l<name>). Skipped in the sanitizer build and
#   where clang++-14 is missing.
function(qm_fuzz_test name)
  cmake_parse_arguments(Q "" "DICT;SECONDS;LABEL" "SOURCES;HEADERS;ARGS;INCLUDES;DEFINES;LIBS" ${ARGN})
  find_program(QM_CLANGXX14 clang++-14)
  if(NOT QM_CLANGXX14)
    message(STATUS "clang++-14 not found: ${name} is not built")
    return()
  endif()
  if(QM_SANITIZE)
    return()
  endif()
  if(NOT Q_SECONDS)
    set(Q_SECONDS 30)
  endif()
  if(NOT Q_LABEL)
    qm_folder_label(Q_LABEL)
  endif()
  set(bin "${CMAKE_CURRENT_BINARY_DIR}/${name}_bin")
  set(includes)
  foreach(dir IN LISTS Q_INCLUDES)
    list(APPEND includes -I "${dir}")
  endforeach()
  foreach(def IN LISTS Q_DEFINES)
    list(APPEND includes "-D${def}")
  endforeach()
  add_custom_command(
    OUTPUT "${bin}"
    COMMAND "${QM_CLANGXX14}" -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I "${PROJECT_SOURCE_DIR}" ${includes} ${Q_SOURCES} ${Q_LIBS} -o "${bin}"
    DEPENDS ${Q_SOURCES} ${Q_HEADERS}
    COMMENT "Building ${name} with clang++-14"
    VERBATIM)
  add_custom_target(${name}_fuzzer ALL DEPENDS "${bin}")
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus")
  file(MAKE_DIRECTORY "${corpus}")
  set(dict)
  if(Q_DICT)
    set(dict "-dict=${Q_DICT}")
  endif()
  add_test(NAME ${name}
    COMMAND "${bin}" -max_total_time=${Q_SECONDS} -timeout=10 -rss_limit_mb=1024 -print_final_stats=1
            ${Q_ARGS} ${dict} "${corpus}")
  math(EXPR limit "${Q_SECONDS} * 4 + 60")
  set_tests_properties(${name} PROPERTIES LABELS "${Q_LABEL}" TIMEOUT ${limit})
endfunction()
