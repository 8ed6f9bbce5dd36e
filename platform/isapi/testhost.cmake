# The scripted test host (testhost/): a library for tests of web modules,
# with its own tests against a probe module built like Brackwater.so.
add_library(platform_isapi_testhost STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/testhost/test_host.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/testhost/run_forked.cpp)
target_link_libraries(platform_isapi_testhost PUBLIC platform_isapi Threads::Threads ${CMAKE_DL_LIBS})
qm_check_includes(platform_isapi_testhost PROGRAM
  FILES testhost/test_host.cpp testhost/run_forked.cpp testhost/test_host.h)

add_library(platform_isapi_testhost_probe SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testhost/tests/probe_module.cpp)
qm_isapi_module(platform_isapi_testhost_probe)
qm_check_includes(platform_isapi_testhost_probe PROGRAM FILES testhost/tests/probe_module.cpp)

file(GLOB testhost_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/testhost/tests/*_test.cpp")
qm_test(platform_isapi_testhost_tests SOURCES ${testhost_tests} DEPS platform_isapi_testhost)
qm_check_includes(platform_isapi_testhost_tests TEST_OF platform_isapi_testhost
  FILES ${testhost_tests})
add_dependencies(platform_isapi_testhost_tests platform_isapi_testhost_probe)
target_compile_definitions(platform_isapi_testhost_tests PRIVATE
  QM_ISAPI_TESTHOST_PROBE="$<TARGET_FILE:platform_isapi_testhost_probe>")
