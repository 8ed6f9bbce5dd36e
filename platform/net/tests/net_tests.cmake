# The loopback HTTP peer (a Python script) that the WinINet tests start.
target_compile_definitions(platform_net_tests PRIVATE
  QM_NET_PEER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/tests/http_peer.py")
