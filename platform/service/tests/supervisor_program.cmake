# The supervisor tests start services under the real qmsupervisor, and
# their start probe reports how a started program begins.
add_dependencies(platform_service_tests qmsupervisor)
add_dependencies(platform_service_tests qm_start_probe)
target_compile_definitions(platform_service_tests PRIVATE
  QM_START_PROBE="$<TARGET_FILE:qm_start_probe>")
