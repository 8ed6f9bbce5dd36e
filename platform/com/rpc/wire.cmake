# The wire messages, compiled by protoc into the build folder and made part
# of the library. Generated headers are included as
# "platform/com/rpc/wire.pb.h". The message classes are marked with
# QM_COM_RPC_WIRE_API so that they stay visible when the library is built
# shared with hidden visibility (tests and the fuzzer use them directly).
find_package(Protobuf REQUIRED)
set(QM_COM_RPC_PROTO_OUT "${PROJECT_BINARY_DIR}/proto")
file(MAKE_DIRECTORY "${QM_COM_RPC_PROTO_OUT}/platform/com/rpc")
protobuf_generate(TARGET platform_com_rpc LANGUAGE cpp
  EXPORT_MACRO QM_COM_RPC_WIRE_API
  PROTOS "${CMAKE_CURRENT_SOURCE_DIR}/wire.proto"
  PROTOC_OUT_DIR "${QM_COM_RPC_PROTO_OUT}/platform/com/rpc")
target_include_directories(platform_com_rpc PUBLIC "${QM_COM_RPC_PROTO_OUT}")
target_compile_definitions(platform_com_rpc PUBLIC
  "QM_COM_RPC_WIRE_API=__attribute__((visibility(\"default\")))")
target_link_libraries(platform_com_rpc PUBLIC protobuf::libprotobuf)
