# The service's tray sender in a process of its own (tests/notice_writer.cpp).
add_executable(tray_notice_writer "${CMAKE_CURRENT_SOURCE_DIR}/tests/notice_writer.cpp")
target_link_libraries(tray_notice_writer PRIVATE vettor)
qm_check_includes(tray_notice_writer PROGRAM FILES tests/notice_writer.cpp)
add_dependencies(tray_core_tests tray_notice_writer)
target_compile_definitions(tray_core_tests PRIVATE QM_TRAY_NOTICE_WRITER="$<TARGET_FILE:tray_notice_writer>")
