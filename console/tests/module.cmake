# The module tests load the built snap-in library by its path.
add_dependencies(console_tests Pilotdeck)
target_compile_definitions(console_tests PRIVATE
  QM_PILOTDECK_MODULE="$<TARGET_FILE:Pilotdeck>")
target_link_libraries(console_tests PRIVATE ${CMAKE_DL_LIBS})
