// Bindings that must not compile: built by dispatch_violations.cmake once
// per case, each expecting the compiler to stop with the case's reason.
#include "platform/com/dispatch.h"

struct IProbe : IDispatch {
  static constexpr IID iid = {
      0x0B5E3C21, 0x7A41, 0x4E9B, {0x91, 0x3C, 0x2D, 0x44, 0x0F, 0x61, 0x8A, 0x07}};
  using BaseInterface = IDispatch;
};

inline constexpr qm::DispatchContract kProbe[] = {
    {"Echo", 1, qm::DispatchKind::Method, "L*L", false, qm::Role::Member},
#ifdef CASE_DUPLICATE_DISPID
    {"Again", 1, qm::DispatchKind::Method, "L*L", false, qm::Role::Member},
#endif
#ifdef CASE_BAD_PARAMS
    {"Again", 2, qm::DispatchKind::Method, "*LL", false, qm::Role::Member},
#endif
};

class Probe final : public qm::DispatchObject<Probe, IProbe> {
 public:
#ifdef CASE_WRONG_TYPE
  HRESULT Echo(BSTR, int32_t*) { return S_OK; }
#else
  HRESULT Echo(int32_t, int32_t*) { return S_OK; }
#endif
  HRESULT Again(int32_t, int32_t*) { return S_OK; }

  static constexpr auto kDispatchTable = qm::BindContract<Probe>(kProbe
#ifndef CASE_UNBOUND
                                                                 ,
                                                                 QM_DISPATCH_METHOD(Probe, Echo)
#endif
#if defined(CASE_EXTRA) || defined(CASE_DUPLICATE_DISPID) || defined(CASE_BAD_PARAMS)
                                                                     ,
                                                                 QM_DISPATCH_METHOD(Probe, Again)
#endif
  );
};

int main() {
  CComPtr<Probe> p = qm::MakeComObject<Probe>();
  return p ? 0 : 1;
}
