# Helpers shared by every folder's CMakeLists.txt.
#
# qm_library(<folder-target> SOURCES ... [DEPS ...] [HEADER_ONLY])
#   One library per folder. The target name is the folder path with "/"
#   replaced by "_" (platform/base -> platform_base). Include paths start at
#   the repository root.
# qm_test(<name> SOURCES ... [DEPS ...] [LABEL <label>])
#   A GoogleTest program whose cases are registered with CTest one by one,
#   labelled with the component folder (the folder above tests/).
#   Every test process runs with fresh QUILLMARCH_ROOT, QUILLMARCH_PREFIX and
#   QUILLMARCH_NAMESPACE values (see platform/testing/test_main.cpp).
# qm_bench(<name> SOURCES ... [DEPS ...])
#   A Google Benchmark program built into build/bench/.

function(qm_folder_label out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/tests$" "" rel "${rel}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

function(qm_library name)
  cmake_parse_arguments(Q "HEADER_ONLY" "" "SOURCES;DEPS" ${ARGN})
  if(Q_HEADER_ONLY OR NOT Q_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  else()
    add_library(${name} STATIC ${Q_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
  endif()
endfunction()

function(qm_test name)
  cmake_parse_arguments(Q "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT Q_LABEL)
    qm_folder_label(Q_LABEL)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} platform_testing GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${Q_LABEL}" TIMEOUT ${Q_TIMEOUT})
endfunction()

function(qm_bench name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()

# qm_component(<target> [DEPS ...])
#   The usual folder: every *.cpp of the folder and of its internal/ folder
#   makes the library (an INTERFACE library while there is none), every
#   tests/*_test.cpp makes one test program <target>_tests, and any *.cmake
#   file in the folder or in tests/ is included for extra targets or
#   dependencies. Adding a file needs no edit here.
function(qm_component name)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp")
  qm_library(${name} SOURCES ${srcs} DEPS ${Q_DEPS})
  file(GLOB extras CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cmake")
  foreach(f IN LISTS extras)
    include(${f})
  endforeach()
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    if(tests)
      qm_test(${name}_tests SOURCES ${tests} DEPS ${name})
    endif()
    file(GLOB test_extras CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cmake")
    foreach(f IN LISTS test_extras)
      include(${f})
    endforeach()
  endif()
endfunction()
