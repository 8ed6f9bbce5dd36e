// libFuzzer target over the frame decoder: the bytes a peer sends, decoded
// as one frame, and every value in it rebuilt as a VARIANT (objects through
// a table that knows one object), sent back and rebuilt again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/com/rpc/wire.h"

namespace {

struct IProbe : IUnknown {
  static constexpr IID iid = {
      0x5B0C41A2, 0x7E19, 0x4D0B, {0x8C, 0x61, 0x2F, 0x90, 0x11, 0xA4, 0x3D, 0x02}};
  using BaseInterface = IUnknown;
};
class Probe final : public qm::ComObject<IProbe> {};

void Exercise(const qm::com::rpc::wire::Variant& w, IUnknown* known) {
  using namespace qm::com::rpc;
  const ReferenceIn in = [known](std::uint64_t id, VARTYPE, IUnknown** p) {
    if (id != 1) return E_INVALIDARG;
    known->AddRef();
    *p = known;
    return S_OK;
  };
  const ReferenceOut out = [known](IUnknown* p, std::uint64_t* id) {
    if (p != known) std::abort();
    *id = 1;
    return S_OK;
  };
  VARIANT v{};
  if (FAILED(VariantFromWire(w, &v, in))) {
    if (v.vt != VT_EMPTY) std::abort();
    return;
  }
  wire::Variant again;
  if (FAILED(VariantToWire(v, &again, out))) std::abort();
  VARIANT twice{};
  if (FAILED(VariantFromWire(again, &twice, in))) std::abort();
  VariantClear(&twice);
  VariantClear(&v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::com::rpc;
  static Probe* known = [] {
    auto* p = new Probe;
    p->AddRef();
    return p;
  }();
  SetMaxFrameBytes(1 << 20);
  wire::Frame frame;
  if (FAILED(DecodeFrame(data, size, &frame))) return 0;
  if (frame.has_invoke())
    for (const auto& arg : frame.invoke().args()) Exercise(arg, known);
  if (frame.has_reply() && frame.reply().has_result()) Exercise(frame.reply().result(), known);
  std::string bytes;
  if (FAILED(EncodeFrame(frame, &bytes))) std::abort();
  return 0;
}
