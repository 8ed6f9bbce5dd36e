# The file-download dialog's tests start a loopback HTTP/HTTPS peer.
target_compile_definitions(console_tests PRIVATE
  QM_DOWNLOAD_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/download_peer.py")
