# The module tests load the built server library by its path.
add_dependencies(fshelpers_tests QVXFSHelpers)
target_compile_definitions(fshelpers_tests PRIVATE
  QM_FSHELPERS_MODULE="$<TARGET_FILE:QVXFSHelpers>")
target_link_libraries(fshelpers_tests PRIVATE ${CMAKE_DL_LIBS})
