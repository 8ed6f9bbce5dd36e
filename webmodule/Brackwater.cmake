# Brackwater.so, the web module: the entry points and the load/unload of
# module/ over the webmodule library, behind the glue that exports the five
# entry points and nothing else. bodysieve is placed beside it, where the
# module looks for it.
file(GLOB brackwater_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/module/*.cpp")
add_library(Brackwater SHARED ${brackwater_sources})
target_link_libraries(Brackwater PRIVATE webmodule Common_mapping Common_foundation
  platform_service platform_com platform_registry)
qm_isapi_module(Brackwater)
set_target_properties(Brackwater PROPERTIES OUTPUT_NAME "Brackwater" SUFFIX ".so")
qm_check_includes(Brackwater PROGRAM FILES ${brackwater_sources})
add_dependencies(Brackwater bodysieve)
add_custom_command(TARGET Brackwater POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:bodysieve>"
          "$<TARGET_FILE_DIR:Brackwater>/bodysieve"
  VERBATIM)
install(TARGETS Brackwater LIBRARY DESTINATION "${QM_MODULE_DIR}")
