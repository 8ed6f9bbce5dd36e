# The console driver and the scripted snap-in (platform/mmc/testing): a
# library for the tests of every snap-in and of the console host.
file(GLOB mmc_testing_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/platform/mmc/testing/*.cpp")
file(GLOB mmc_testing_files CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/platform/mmc/testing/*.cpp" "${PROJECT_SOURCE_DIR}/platform/mmc/testing/*.h")
add_library(platform_mmc_testing STATIC ${mmc_testing_sources})
target_link_libraries(platform_mmc_testing PUBLIC platform_mmc_host platform_mmc platform_ui platform_base)
qm_check_includes(platform_mmc_testing PROGRAM FILES ${mmc_testing_files})
