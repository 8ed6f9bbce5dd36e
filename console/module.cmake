# The snap-in library Pilotdeck.so: the entry points of module/ over the
# library console. It lives beside the platform libraries (build/lib, the
# module folder when installed) and exports the four Dll* functions only.
#
# module/attach.cpp (load and unload) opens the module's log writer, which
# lives in Common/foundation: static initialisers run in link order, so its
# object is linked after that library, as a raw linker item that keeps its
# place on the command line.
add_library(console_attach OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/module/attach.cpp)
target_link_libraries(console_attach PRIVATE Common_foundation)
qm_check_includes(console_attach PROGRAM FILES module/attach.cpp)

add_library(Pilotdeck SHARED ${CMAKE_CURRENT_SOURCE_DIR}/module/Pilotdeck.cpp)
target_link_libraries(Pilotdeck PRIVATE console Common_foundation platform_base
  "-Wl,$<TARGET_OBJECTS:console_attach>")
add_dependencies(Pilotdeck console_attach)
set(qm_console_exports "${CMAKE_CURRENT_SOURCE_DIR}/module/exports.map")
set_target_properties(Pilotdeck PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib"
  BUILD_RPATH "$ORIGIN"
  LINK_DEPENDS "${qm_console_exports};$<TARGET_OBJECTS:console_attach>")
target_link_options(Pilotdeck PRIVATE "LINKER:--version-script=${qm_console_exports}"
  "LINKER:--no-undefined")
install(TARGETS Pilotdeck LIBRARY DESTINATION "${QM_MODULE_DIR}")
qm_check_includes(Pilotdeck PROGRAM FILES module/Pilotdeck.cpp module/attach.cpp)

# The event-details page is registered while the snap-in is loaded.
target_sources(Pilotdeck PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/eventpage/attach.cpp)
target_link_libraries(Pilotdeck PRIVATE console_eventpage)
