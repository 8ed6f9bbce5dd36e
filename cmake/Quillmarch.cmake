# Helpers shared by every folder's CMakeLists.txt.
#
# qm_library(<folder-target> SOURCES ... [DEPS ...] [HEADER_ONLY])
#   One library per folder. The target name is the folder path with "/"
#   replaced by "_" (platform/base -> platform_base, platform/com/rpc ->
#   platform_com_rpc). Include paths start at the repository root. A
#   platform_* library is shared (hidden visibility, QM_<LIB>_API exports,
#   built into build/lib/); every other one is static. DEPS are the
#   libraries the folder's files include directly, no more
#   (cmake/check_dependencies.py checks this on every build).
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
  elseif(name MATCHES "^platform_")
    # One copy of each platform library per process, whichever module loads
    # it: a shared library exporting only its QM_<LIB>_API declarations, next
    # to the programs in the module folder. -z defs makes a missing
    # dependency a link error here rather than a load error later.
    add_library(${name} SHARED ${Q_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
    target_link_options(${name} PRIVATE LINKER:-z,defs)
    # Calls inside the library stay direct and can be inlined: nothing
    # interposes on the platform's own functions.
    target_compile_options(${name} PRIVATE -fno-semantic-interposition)
    # The run path names the library's own folder even where CMake has no
    # platform library to point at; otherwise it would pad it with empty
    # entries (room for the install run path), and an empty entry means the
    # current directory.
    set_target_properties(${name} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib"
      BUILD_RPATH "$ORIGIN")
    install(TARGETS ${name} LIBRARY DESTINATION "${QM_MODULE_DIR}")
  else()
    # Compiled into every deliverable that uses it, private to that module.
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
  # A folder whose tests use something other tests may see machine-wide sets
  # QM_TEST_RESOURCE_LOCK: tests holding the same lock never run at once.
  set(lock)
  if(QM_TEST_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${QM_TEST_RESOURCE_LOCK})
  endif()
  # A folder that shows windows (qm_use_qt, cmake/QuillmarchQt.cmake) runs
  # its tests on Qt's offscreen platform: no display, same widgets.
  set(gui)
  if(QM_TEST_GUI)
    set(gui ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${Q_LABEL}" TIMEOUT ${Q_TIMEOUT} ${lock} ${gui})
endfunction()

function(qm_bench name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
  qm_check_includes(${name} PROGRAM FILES ${Q_SOURCES})
endfunction()

# qm_component(<target> [DEPS ...] [TEST_DEPS ...])
#   The usual folder: every *.cpp of the folder and of its internal/ folder
#   makes the library (an INTERFACE library while there is none), every
#   tests/*_test.cpp makes one test program <target>_tests, and any *.cmake
#   file in the folder or in tests/ is included for extra targets or
#   dependencies. Adding a file needs no edit here. Sub-folders other than
#   internal/ and tests/ are not part of the component: a sub-folder with a
#   CMakeLists.txt of its own, listed in QM_FOLDERS, is a component of its
#   own (platform/com/rpc -> platform_com_rpc). DEPS are the libraries the
#   folder's own files include; TEST_DEPS those its tests include beyond the
#   component and its DEPS.
function(qm_component name)
  cmake_parse_arguments(Q "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/internal/*.cpp")
  qm_library(${name} SOURCES ${srcs} DEPS ${Q_DEPS})
  file(GLOB own_files CONFIGURE_DEPENDS
    "${dir}/*.h" "${dir}/*.cpp" "${dir}/internal/*.h" "${dir}/internal/*.cpp")
  qm_check_includes(${name} LIBRARY FILES ${own_files})
  file(GLOB extras CONFIGURE_DEPENDS "${dir}/*.cmake")
  foreach(f IN LISTS extras)
    include(${f})
  endforeach()
  if(EXISTS "${dir}/tests")
    file(GLOB tests CONFIGURE_DEPENDS "${dir}/tests/*_test.cpp")
    if(tests)
      qm_test(${name}_tests SOURCES ${tests} DEPS ${name} ${Q_TEST_DEPS})
      file(GLOB test_files CONFIGURE_DEPENDS "${dir}/tests/*.h" "${dir}/tests/*.cpp")
      qm_check_includes(${name}_tests TEST_OF ${name} FILES ${test_files})
    endif()
    file(GLOB test_extras CONFIGURE_DEPENDS "${dir}/tests/*.cmake")
    foreach(f IN LISTS test_extras)
      include(${f})
    endforeach()
  endif()
endfunction()

# qm_check_includes(<target> LIBRARY|PROGRAM|TEST_OF <component> FILES ...)
#   Puts the target under the dependency check (cmake/check_dependencies.py):
#   the components the files include must be the project libraries the
#   target links, no more and no fewer (a test may also include what its
#   component links). qm_component and qm_bench call it; a folder with its own
#   add_library or add_executable calls it itself.
function(qm_check_includes target)
  cmake_parse_arguments(Q "LIBRARY;PROGRAM" "TEST_OF" "FILES" ${ARGN})
  if(Q_LIBRARY)
    set(kind library)
  elseif(Q_TEST_OF)
    set(kind test)
  else()
    set(kind program)
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(links "$<JOIN:$<TARGET_PROPERTY:${target},INTERFACE_LINK_LIBRARIES>,|>")
  else()
    set(links "$<JOIN:$<TARGET_PROPERTY:${target},LINK_LIBRARIES>,|>")
  endif()
  list(TRANSFORM Q_FILES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" REGEX "^[^/]")
  # One line of the table: tab-separated columns, "|" inside a column.
  list(JOIN Q_FILES "|" files)
  string(JOIN "\t" line ${kind} ${target} "${folder}" "${Q_TEST_OF}" "${files}" "${links}")
  set_property(GLOBAL APPEND PROPERTY QM_CHECK_LINES "${line}")
  set_property(GLOBAL APPEND PROPERTY QM_CHECK_FILES ${Q_FILES})
endfunction()

# qm_dependency_check()
#   Called once at the end of the top-level CMakeLists.txt: writes the table
#   of checked targets and runs the check on every build (target
#   qm_dependency_check) and as the CTest test qm.dependencies, so an
#   #include of an undeclared library fails the build.
function(qm_dependency_check)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(lines GLOBAL PROPERTY QM_CHECK_LINES)
  get_property(files GLOBAL PROPERTY QM_CHECK_FILES)
  list(JOIN QM_FOLDERS "|" folders)
  list(JOIN QM_QT_FREE_FOLDERS "|" qt_free)
  string(JOIN "\n" body "folders\t${folders}" "qtfree\t${qt_free}" ${lines})
  set(table "${PROJECT_BINARY_DIR}/dependency_table.txt")
  file(GENERATE OUTPUT "${table}" CONTENT "${body}\n")
  set(script "${PROJECT_SOURCE_DIR}/cmake/check_dependencies.py")
  set(stamp "${PROJECT_BINARY_DIR}/dependency_check.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND Python3::Interpreter "${script}" "${table}" "${PROJECT_SOURCE_DIR}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${script}" "${table}" ${files}
    COMMENT "Checking that every folder declares the libraries it includes"
    VERBATIM)
  add_custom_target(qm_dependency_check ALL DEPENDS "${stamp}")
  add_test(NAME qm.dependencies
    COMMAND Python3::Interpreter "${script}" "${table}" "${PROJECT_SOURCE_DIR}")
  set_tests_properties(qm.dependencies PROPERTIES LABELS cmake)
endfunction()
