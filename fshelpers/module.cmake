# The server library QVXFSHelpers.so: the entry points of module/ over the
# library fshelpers. It lives beside the platform libraries (build/lib, the
# module folder when installed) and exports the four Dll* functions only.
add_library(QVXFSHelpers SHARED ${CMAKE_CURRENT_SOURCE_DIR}/module/QVXFSHelpers.cpp)
target_link_libraries(QVXFSHelpers PRIVATE fshelpers platform_base)
set(qm_fshelpers_exports "${CMAKE_CURRENT_SOURCE_DIR}/module/exports.map")
set_target_properties(QVXFSHelpers PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib"
  BUILD_RPATH "$ORIGIN"
  LINK_DEPENDS "${qm_fshelpers_exports}")
target_link_options(QVXFSHelpers PRIVATE "LINKER:--version-script=${qm_fshelpers_exports}"
  "LINKER:--no-undefined")
install(TARGETS QVXFSHelpers LIBRARY DESTINATION "${QM_MODULE_DIR}")
qm_check_includes(QVXFSHelpers PROGRAM FILES module/QVXFSHelpers.cpp)
