# The Apache host (apache/mod_isapihost.c), built with the compile flags that
# apxs reports for the installed httpd (package apache2-dev). Without apxs
# the host and its tests are left out.
find_program(QM_APXS apxs PATHS /usr/bin /usr/sbin)
if(QM_APXS)
  function(qm_apxs_query out what)
    execute_process(COMMAND ${QM_APXS} -q ${what} OUTPUT_VARIABLE value
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    separate_arguments(value UNIX_COMMAND "${value}")
    set(${out} "${value}" PARENT_SCOPE)
  endfunction()
  qm_apxs_query(QM_APXS_INCLUDEDIR INCLUDEDIR)
  qm_apxs_query(QM_APXS_APR_INCLUDEDIR APR_INCLUDEDIR)
  qm_apxs_query(QM_APXS_CPPFLAGS EXTRA_CPPFLAGS)
  qm_apxs_query(QM_APXS_LIBEXECDIR LIBEXECDIR)
  qm_apxs_query(QM_APXS_SBINDIR SBINDIR)
  qm_apxs_query(QM_APXS_TARGET TARGET)

  add_library(mod_isapihost MODULE ${CMAKE_CURRENT_SOURCE_DIR}/apache/mod_isapihost.c)
  target_include_directories(mod_isapihost SYSTEM PRIVATE ${QM_APXS_INCLUDEDIR} ${QM_APXS_APR_INCLUDEDIR})
  target_compile_options(mod_isapihost PRIVATE ${QM_APXS_CPPFLAGS})
  # The formatter is C++ behind a C interface: link it as C++.
  target_link_libraries(mod_isapihost PRIVATE platform_isapi)
  set_target_properties(mod_isapihost PROPERTIES PREFIX "" LINKER_LANGUAGE CXX
    C_VISIBILITY_PRESET default
    # Installed beside the platform libraries (the module folder); in the
    # build tree, and in a runtime folder, they are in ../lib.
    BUILD_RPATH "$ORIGIN;$ORIGIN/../lib" INSTALL_RPATH "$ORIGIN"
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/apache")
  target_link_options(mod_isapihost PRIVATE "LINKER:--exclude-libs,ALL")
  qm_check_includes(mod_isapihost PROGRAM FILES apache/mod_isapihost.c)
  install(TARGETS mod_isapihost LIBRARY DESTINATION "${QM_MODULE_DIR}")
  set(QM_APACHE_MODULES_DIR "${QM_APXS_LIBEXECDIR}" CACHE INTERNAL "")
  set(QM_APACHE_BINARY "${QM_APXS_SBINDIR}/${QM_APXS_TARGET}" CACHE INTERNAL "")
  include(${CMAKE_CURRENT_SOURCE_DIR}/apache/tests/host_tests.cmake)
else()
  message(STATUS "apxs not found: the Apache host is not built (package apache2-dev)")
endif()
