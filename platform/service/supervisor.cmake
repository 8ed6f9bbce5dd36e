# qmsupervisor (supervisor/): the program a supervised service runs under,
# beside the platform libraries, where the library looks for it.
add_executable(qmsupervisor ${CMAKE_CURRENT_SOURCE_DIR}/supervisor/main.cpp)
target_link_libraries(qmsupervisor PRIVATE platform_service)
set_target_properties(qmsupervisor PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib"
  BUILD_RPATH "$ORIGIN")
qm_check_includes(qmsupervisor PROGRAM FILES supervisor/main.cpp)
install(TARGETS qmsupervisor RUNTIME DESTINATION "${QM_MODULE_DIR}")
