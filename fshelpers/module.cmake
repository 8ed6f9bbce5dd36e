# The server library QVXFSHelpers.so: the entry points of module/ over the
# library fshelpers. It lives beside the platform libraries (build/lib, the
# module folder when installed) and exports the four Dll* functions only.
#
# module/attach.cpp (load and unload) opens the module's log writer, which
# lives in Common/foundation: static initialisers run in link order, so its
# object is linked after that library, as a raw linker item that keeps its
# place on the command line.
add_library(fshelpers_attach OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/module/attach.cpp)
target_link_libraries(fshelpers_attach PRIVATE Common_foundation platform_service platform_base)
qm_check_includes(fshelpers_attach PROGRAM FILES module/attach.cpp)

add_library(QVXFSHelpers SHARED ${CMAKE_CURRENT_SOURCE_DIR}/module/QVXFSHelpers.cpp)
target_link_libraries(QVXFSHelpers PRIVATE fshelpers Common_foundation platform_service
  platform_base "-Wl,$<TARGET_OBJECTS:fshelpers_attach>")
add_dependencies(QVXFSHelpers fshelpers_attach)
set(qm_fshelpers_exports "${CMAKE_CURRENT_SOURCE_DIR}/module/exports.map")
set_target_properties(QVXFSHelpers PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib"
  BUILD_RPATH "$ORIGIN"
  LINK_DEPENDS "${qm_fshelpers_exports};$<TARGET_OBJECTS:fshelpers_attach>")
target_link_options(QVXFSHelpers PRIVATE "LINKER:--version-script=${qm_fshelpers_exports}"
  "LINKER:--no-undefined")
install(TARGETS QVXFSHelpers LIBRARY DESTINATION "${QM_MODULE_DIR}")
qm_check_includes(QVXFSHelpers PROGRAM FILES module/QVXFSHelpers.cpp module/attach.cpp)
