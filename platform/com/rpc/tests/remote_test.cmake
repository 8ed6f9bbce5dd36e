# The remote tests check passwords through pam_matrix (libpam-wrapper)
# against a password file the test writes: the PAM service file is made
# here with the module's path and read through the PamConfDir setting.
find_file(QM_PAM_MATRIX pam_matrix.so
  PATHS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pam_wrapper" /usr/lib/pam_wrapper
  NO_DEFAULT_PATH REQUIRED)
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/tests/pam.d/quillmarch.in"
  "${CMAKE_CURRENT_BINARY_DIR}/tests/pam.d/quillmarch" @ONLY)
target_compile_definitions(platform_com_rpc_tests PRIVATE
  QM_TEST_PAM_CONFDIR="${CMAKE_CURRENT_BINARY_DIR}/tests/pam.d")
