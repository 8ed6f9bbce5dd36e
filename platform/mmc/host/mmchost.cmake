# mmchost, the Qt console host (program/), and its tests: offscreen ones
# with a scripted snap-in library, and a picture taken under Xvfb.
qm_use_qt()

add_library(mmchost_window STATIC program/main_window.cpp)
target_link_libraries(mmchost_window PUBLIC platform_mmc_host platform_ui_qt platform_ui platform_shell
  platform_base Qt6::Widgets)
qm_check_includes(mmchost_window PROGRAM FILES program/main_window.h program/main_window.cpp)

add_executable(mmchost program/main.cpp)
target_link_libraries(mmchost PRIVATE mmchost_window platform_mmc_host platform_ui_qt platform_shell_qt
  platform_shell platform_base Qt6::Widgets)
set_target_properties(mmchost PROPERTIES BUILD_RPATH "${PROJECT_BINARY_DIR}/lib")
qm_check_includes(mmchost PROGRAM FILES program/main.cpp)
install(TARGETS mmchost RUNTIME DESTINATION "${QM_MODULE_DIR}")

add_library(qm_test_snapin SHARED program/tests/test_snapin.cpp)
target_link_libraries(qm_test_snapin PRIVATE platform_mmc_testing platform_com_rpc platform_mmc
  platform_com platform_base)
set_target_properties(qm_test_snapin PROPERTIES CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
qm_check_includes(qm_test_snapin PROGRAM FILES program/tests/test_snapin.cpp)

qm_test(mmchost_tests SOURCES program/tests/mmchost_test.cpp
  DEPS mmchost_window platform_mmc_host platform_mmc platform_shell platform_base Qt6::Widgets)
qm_check_includes(mmchost_tests TEST_OF mmchost FILES program/tests/mmchost_test.cpp)
add_dependencies(mmchost_tests mmchost qm_test_snapin)
target_compile_definitions(mmchost_tests PRIVATE
  MMCHOST="$<TARGET_FILE:mmchost>"
  QM_TEST_SNAPIN="$<TARGET_FILE:qm_test_snapin>")
