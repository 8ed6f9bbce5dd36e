# The glue of a web module: the five exported entry points (glue/), as an
# object library so its objects always reach the module.
#
# qm_isapi_module(<target>)
#   Makes the shared library <target> a web module: links the glue, compiles
#   the target with hidden visibility and exports only the five entry points
#   (glue/exports.map), whatever the static libraries linked into it export.
add_library(platform_isapi_glue OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/glue/entry_points.cpp)
target_link_libraries(platform_isapi_glue PUBLIC platform_isapi)
qm_check_includes(platform_isapi_glue PROGRAM FILES glue/entry_points.cpp)
set_target_properties(platform_isapi_glue PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

set(QM_ISAPI_EXPORTS_MAP "${CMAKE_CURRENT_SOURCE_DIR}/glue/exports.map" CACHE INTERNAL "")

function(qm_isapi_module target)
  # A module includes module_entry.h for the calls the glue forwards to.
  target_link_libraries(${target} PRIVATE platform_isapi_glue platform_isapi)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON PREFIX ""
    LINK_DEPENDS "${QM_ISAPI_EXPORTS_MAP}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${QM_ISAPI_EXPORTS_MAP}" "LINKER:--no-undefined")
endfunction()
