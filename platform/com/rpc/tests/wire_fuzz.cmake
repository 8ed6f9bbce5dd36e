# The libFuzzer target over the frame decoder and the values it rebuilds, run
# for a bounded time as a test (see cmake/QuillmarchFuzz.cmake). It compiles
# the generated messages and the value code it needs itself.
include(${PROJECT_SOURCE_DIR}/cmake/QuillmarchFuzz.cmake)
set(_src "${PROJECT_SOURCE_DIR}")
qm_fuzz_test(platform_com_rpc_wire_fuzz
  SOURCES "${_src}/platform/com/rpc/tests/wire_fuzzer.cpp"
          "${_src}/platform/com/rpc/wire.cpp"
          "${_src}/platform/com/rpc/by_value.cpp"
          "${QM_COM_RPC_PROTO_OUT}/platform/com/rpc/wire.pb.cc"
          "${_src}/platform/com/bstr.cpp"
          "${_src}/platform/com/variant.cpp"
          "${_src}/platform/com/safearray.cpp"
          "${_src}/platform/com/com_error.cpp"
          "${_src}/platform/com/error_info.cpp"
          "${_src}/platform/base/text.cpp"
          "${_src}/platform/base/date_time.cpp"
          "${_src}/platform/base/error_text.cpp"
          "${_src}/platform/base/guid.cpp"
  HEADERS "${_src}/platform/com/rpc/wire.h"
          "${QM_COM_RPC_PROTO_OUT}/platform/com/rpc/wire.pb.h"
  INCLUDES "${QM_COM_RPC_PROTO_OUT}"
  DEFINES "QM_COM_RPC_WIRE_API="
  LIBS -lprotobuf
  SECONDS 20)
