# Tests of the Apache host: a recording module and an Apache started by the
# test on a free loopback port.
add_library(platform_isapi_apache_recorder MODULE ${CMAKE_CURRENT_SOURCE_DIR}/apache/tests/recording_module.c)
target_link_libraries(platform_isapi_apache_recorder PRIVATE platform_isapi)
set_target_properties(platform_isapi_apache_recorder PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden
  LINKER_LANGUAGE CXX BUILD_RPATH "$ORIGIN")
target_link_options(platform_isapi_apache_recorder PRIVATE "LINKER:--exclude-libs,ALL")
qm_check_includes(platform_isapi_apache_recorder PROGRAM FILES apache/tests/recording_module.c)

set(apache_host_tests ${CMAKE_CURRENT_SOURCE_DIR}/apache/tests/apache_host_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/apache/tests/deploy_site_test.cpp)
qm_test(platform_isapi_apache_tests SOURCES ${apache_host_tests} DEPS platform_isapi
  LABEL platform/isapi/apache TIMEOUT 300)
qm_check_includes(platform_isapi_apache_tests PROGRAM FILES apache/tests/apache_host_test.cpp
  apache/tests/deploy_site_test.cpp apache/tests/apache_test_support.h)
add_dependencies(platform_isapi_apache_tests mod_isapihost platform_isapi_apache_recorder)
target_compile_definitions(platform_isapi_apache_tests PRIVATE
  QM_APACHE_HOST_MODULE="$<TARGET_FILE:mod_isapihost>"
  QM_APACHE_PLATFORM_LIBS="$<TARGET_FILE_DIR:platform_isapi>"
  QM_APACHE_RECORDER="$<TARGET_FILE:platform_isapi_apache_recorder>"
  QM_APACHE_ECHO_BACKEND="${CMAKE_CURRENT_SOURCE_DIR}/apache/tests/echo_backend.py"
  QM_APACHE_SITE_SOURCE="${PROJECT_SOURCE_DIR}/deploy/apache"
  QM_APACHE_BINARY="${QM_APACHE_BINARY}"
  QM_APACHE_MODULES_DIR="${QM_APACHE_MODULES_DIR}")

# With the sanitizers the module needs their runtime loaded first: Apache is
# started with it preloaded.
set(apache_preload "")
if(QM_SANITIZE)
  foreach(runtime libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND apache_preload "${path}")
  endforeach()
  list(JOIN apache_preload ":" apache_preload)
endif()
target_compile_definitions(platform_isapi_apache_tests PRIVATE QM_APACHE_PRELOAD="${apache_preload}")
