// Nodes and node lists of a rules document handed to a client as handles:
// VT_DISPATCH values whose object holds the node (or the list with its
// cursor). A handle keeps its document alive, so it still answers after the
// object's working copy was replaced. The RPC runtime carries them as object
// references and releases them when the client clears its handle.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/xml/dom.h"

// {3C1F7A20-5B6E-4D8A-9F21-6E0B4C7D2A11}
inline constexpr IID IID_IRulesNodeHandle = {
    0x3C1F7A20, 0x5B6E, 0x4D8A, {0x9F, 0x21, 0x6E, 0x0B, 0x4C, 0x7D, 0x2A, 0x11}};
// {3C1F7A21-5B6E-4D8A-9F21-6E0B4C7D2A11}
inline constexpr IID IID_IRulesNodeListHandle = {
    0x3C1F7A21, 0x5B6E, 0x4D8A, {0x9F, 0x21, 0x6E, 0x0B, 0x4C, 0x7D, 0x2A, 0x11}};

struct IRulesNodeHandle : IDispatch {
  static constexpr const IID& iid = IID_IRulesNodeHandle;
  using BaseInterface = IDispatch;
  virtual qm::xml::Node& Node() = 0;
};

struct IRulesNodeListHandle : IDispatch {
  static constexpr const IID& iid = IID_IRulesNodeListHandle;
  using BaseInterface = IDispatch;
  virtual qm::xml::NodeList& List() = 0;
};

// A handle for the node; null for a null node.
CComPtr<IDispatch> MakeNodeHandle(const qm::xml::Node& node);
CComPtr<IDispatch> MakeNodeListHandle(qm::xml::NodeList list);

// The node or list a handle carries: a VT_DISPATCH or VT_UNKNOWN value whose
// object answers the interface; null for anything else.
qm::xml::Node* NodeOfHandle(const VARIANT& handle);
qm::xml::NodeList* ListOfHandle(const VARIANT& handle);

// Clears out and stores the handle (VT_DISPATCH, null for no node).
void PutHandle(VARIANT* out, CComPtr<IDispatch> handle);
