/*
 * Wraps DOM nodes and node lists in COM objects that travel inside a VARIANT, and finds them again
 * by asking the object for its handle interface. The lookups return pointers into the object, so
 * these are valid only while something still holds a reference to it.
 */
#include "vettor/xml_node_dispatch.h"

#include <utility>

#include "platform/com/dispatch.h"

namespace {

inline constexpr qm::DispatchContract kNodeContract[] = {
    {"nodeName", 0x2, qm::DispatchKind::PropertyGet, "*B", false, qm::Role::None},
};
inline constexpr qm::DispatchContract kNodeListContract[] = {
    {"length", 0x4A, qm::DispatchKind::PropertyGet, "*L", false, qm::Role::None},
};

class NodeHandle final : public qm::DispatchObject<NodeHandle, IRulesNodeHandle> {
 public:
  explicit NodeHandle(qm::xml::Node node) : m_node(std::move(node)) {}
  qm::xml::Node& Node() override { return m_node; }
  HRESULT get_nodeName(BSTR* name) {
    *name = qm::AllocBstr(m_node.nodeName());
    return S_OK;
  }
  static constexpr auto kDispatchTable =
      qm::BindContract<NodeHandle>(kNodeContract, QM_DISPATCH_GET(NodeHandle, nodeName));

 private:
  qm::xml::Node m_node;
};

class NodeListHandle final : public qm::DispatchObject<NodeListHandle, IRulesNodeListHandle> {
 public:
  explicit NodeListHandle(qm::xml::NodeList list) : m_list(std::move(list)) {}
  qm::xml::NodeList& List() override { return m_list; }
  HRESULT get_length(std::int32_t* length) {
    *length = m_list.length();
    return S_OK;
  }
  static constexpr auto kDispatchTable =
      qm::BindContract<NodeListHandle>(kNodeListContract, QM_DISPATCH_GET(NodeListHandle, length));

 private:
  qm::xml::NodeList m_list;
};

template <typename I>
I* HandleOf(const VARIANT& handle) {
  IUnknown* object = nullptr;
  // The type must match exactly: VT_BYREF | VT_DISPATCH equals neither constant, so object stays
  // null and the handle is refused.
  if (handle.vt == VT_DISPATCH) object = handle.pdispVal;
  if (handle.vt == VT_UNKNOWN) object = handle.punkVal;
  if (!object) return nullptr;
  CComPtr<I> found = CComPtr<I>::QueryFrom(object);
  // The caller's VARIANT keeps the object alive for the call.
  return found.get();
}

}  // namespace

CComPtr<IDispatch> MakeNodeHandle(const qm::xml::Node& node) {
  // PutHandle stores this null as VT_DISPATCH with a null pointer, which HandleOf later reads back
  // as no node.
  if (!node) return nullptr;
  CComPtr<NodeHandle> handle = qm::MakeComObject<NodeHandle>(node);
  return CComPtr<IDispatch>(static_cast<IDispatch*>(handle.get()));
}

CComPtr<IDispatch> MakeNodeListHandle(qm::xml::NodeList list) {
  CComPtr<NodeListHandle> handle = qm::MakeComObject<NodeListHandle>(std::move(list));
  return CComPtr<IDispatch>(static_cast<IDispatch*>(handle.get()));
}

qm::xml::Node* NodeOfHandle(const VARIANT& handle) {
  IRulesNodeHandle* h = HandleOf<IRulesNodeHandle>(handle);
  return h ? &h->Node() : nullptr;
}

qm::xml::NodeList* ListOfHandle(const VARIANT& handle) {
  IRulesNodeListHandle* h = HandleOf<IRulesNodeListHandle>(handle);
  // This is the handle's own list, not a copy, so a cursor moved through it stays moved for the
  // next call.
  return h ? &h->List() : nullptr;
}

void PutHandle(VARIANT* out, CComPtr<IDispatch> handle) {
  // Releases what out held before, so out must already be an initialised VARIANT.
  VariantClear(out);
  out->vt = VT_DISPATCH;
  // Detach hands the reference over without releasing it; clearing the VARIANT later gives it up.
  out->pdispVal = handle.Detach();
}
