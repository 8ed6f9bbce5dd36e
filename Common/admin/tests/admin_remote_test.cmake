# The remote administration test checks passwords through pam_matrix with the
# PAM service file the RPC runtime's tests generate.
if(TARGET platform_com_rpc_tests)
  target_compile_definitions(Common_admin_tests PRIVATE
    QM_TEST_PAM_CONFDIR="${PROJECT_BINARY_DIR}/platform/com/rpc/tests/pam.d")
endif()
