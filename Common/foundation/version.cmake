# The build's version and release date (top-level CMakeLists.txt), reported
# as the "File Version" of our modules and in the About boxes
# (product_version.h).
set(_qm_tweak "${PROJECT_VERSION_TWEAK}")
if(NOT _qm_tweak)
  set(_qm_tweak 0)
endif()
target_compile_definitions(Common_foundation PRIVATE
  QM_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  QM_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  QM_VERSION_PATCH=${PROJECT_VERSION_PATCH}
  QM_VERSION_TWEAK=${_qm_tweak}
  QM_RELEASE_DATE="${QM_RELEASE_DATE}")
