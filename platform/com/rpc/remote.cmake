# The remote transport: TLS through OpenSSL, password checks through PAM.
find_package(OpenSSL REQUIRED)
find_library(QM_PAM_LIBRARY pam REQUIRED)
target_link_libraries(platform_com_rpc PRIVATE OpenSSL::SSL OpenSSL::Crypto ${QM_PAM_LIBRARY})
