# The wire messages, compiled by protoc into the build folder and made part
# of the library. Generated headers are included as
# "platform/com/rpc/wire.pb.h".
find_package(Protobuf REQUIRED)
set(QM_COM_RPC_PROTO_OUT "${PROJECT_BINARY_DIR}/proto")
file(MAKE_DIRECTORY "${QM_COM_RPC_PROTO_OUT}/platform/com/rpc")
protobuf_generate(TARGET platform_com_rpc LANGUAGE cpp
  PROTOS "${CMAKE_CURRENT_SOURCE_DIR}/wire.proto"
  PROTOC_OUT_DIR "${QM_COM_RPC_PROTO_OUT}/platform/com/rpc")
target_include_directories(platform_com_rpc PUBLIC "${QM_COM_RPC_PROTO_OUT}")
target_link_libraries(platform_com_rpc PUBLIC protobuf::libprotobuf)
