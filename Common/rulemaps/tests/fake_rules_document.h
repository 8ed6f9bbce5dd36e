// A small rules document answered by the recording fake administration
// server: element and list handles are VT_I4 numbers, the node members
// (GetEventNodes, length, nextNode, a2str, get_text, ...) answer from the
// tree, the writes are only recorded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/fake_admin_server.h"

namespace rulemaps_test {

struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<int> children;
};

class FakeRulesDocument {
 public:
  explicit FakeRulesDocument(admin_test::FakeServerState& state) {
    elements.push_back({"Events", {}, "", {}});
    elements.push_back({"AllowEvents", {}, "", {}});
    Install(state);
  }

  // Adds an element under the parent (0: main list, 1: allow list).
  int Add(int parent, std::string name, std::map<std::string, std::string> attributes,
          std::string text = {}) {
    elements.push_back({std::move(name), std::move(attributes), std::move(text), {}});
    const int id = static_cast<int>(elements.size()) - 1;
    elements[parent].children.push_back(id);
    return id;
  }

  std::vector<Element> elements;

 private:
  static constexpr int kListBase = 100000;
  static constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);
  struct List {
    std::vector<int> members;
    std::size_t next = 0;
  };

  static admin_test::Answer Handle(int id) { return {S_OK, _variant_t(std::int32_t{id + 1})}; }
  static admin_test::Answer Text(const std::string& text) { return {S_OK, _variant_t(text)}; }
  static _variant_t EmptyHandle() {
    _variant_t v;
    v.vt = VT_NULL;
    return v;
  }
  static int Node(const _variant_t& v) { return static_cast<std::int32_t>(v) - 1; }
  Element* At(const _variant_t& v) {
    if (v.vt != VT_I4) return nullptr;
    const int id = Node(v);
    return id >= 0 && id < static_cast<int>(elements.size()) ? &elements[id] : nullptr;
  }
  admin_test::Answer NewList(std::vector<int> members) {
    lists.push_back({std::move(members), 0});
    return {S_OK, _variant_t(std::int32_t{kListBase + static_cast<int>(lists.size()) - 1})};
  }
  List* ListAt(const _variant_t& v) {
    if (v.vt != VT_I4) return nullptr;
    const std::size_t at = static_cast<std::int32_t>(v) - kListBase;
    return at < lists.size() ? &lists[at] : nullptr;
  }
  std::vector<int> Named(const Element& parent, const std::string& name) {
    std::vector<int> out;
    for (int c : parent.children)
      if (elements[c].name == name) out.push_back(c);
    return out;
  }

  void Install(admin_test::FakeServerState& state) {
    using admin_test::Answer;
    using admin_test::RecordedCall;
    auto& h = state.handlers;
    h["GetEventNodes"] = [this](const RecordedCall& c) {
      return NewList(elements[static_cast<std::int32_t>(c.received[0]) ? 1 : 0].children);
    };
    h["GetEventNode"] = [this](const RecordedCall& c) {
      const Element& list = elements[static_cast<std::int32_t>(c.received[1]) ? 1 : 0];
      for (int e : list.children)
        if (elements[e].attributes["rawname"] == _bstr_t(c.received[0]).str()) return Handle(e);
      return Answer{S_OK, EmptyHandle()};  // the empty element handle
    };
    h["length"] = [this](const RecordedCall& c) {
      List* l = ListAt(c.received[0]);
      return l ? Answer{S_OK, _variant_t(std::int32_t(l->members.size()))} : Answer{E_FAIL, {}};
    };
    h["nextNode"] = [this](const RecordedCall& c) {
      List* l = ListAt(c.received[0]);
      if (!l || l->next >= l->members.size()) return Answer{E_FAIL, {}};
      return Handle(l->members[l->next++]);
    };
    h["GetchildNodes"] = [this](const RecordedCall& c) {
      Element* e = At(c.received[0]);
      return e ? NewList(e->children) : Answer{E_FAIL, {}};
    };
    h["selectNodes"] = [this](const RecordedCall& c) {
      Element* e = At(c.received[0]);
      return e ? NewList(Named(*e, _bstr_t(c.received[1]).str())) : Answer{E_FAIL, {}};
    };
    h["selectSingleNode"] = [this](const RecordedCall& c) {
      Element* e = At(c.received[0]);
      if (!e) return Answer{E_FAIL, {}};
      auto found = Named(*e, _bstr_t(c.received[1]).str());
      return found.empty() ? Answer{S_OK, EmptyHandle()} : Handle(found[0]);
    };
    h["GetChildNodeByName"] = [this](const RecordedCall& c) {
      Element* e = At(c.received[0]);
      if (!e) return Answer{E_FAIL, {}};
      for (int child : e->children)
        if (elements[child].attributes["name"] == _bstr_t(c.received[1]).str())
          return Handle(child);
      return Answer{S_OK, EmptyHandle()};
    };
    h["a2str"] = [this](const RecordedCall& c) {
      Element* e = At(c.received[0]);
      if (!e) return Answer{E_POINTER, {}};
      auto a = e->attributes.find(_bstr_t(c.received[1]).str());
      return a == e->attributes.end() ? Answer{kNotFound, {}} : Text(a->second);
    };
    h["get_text"] = [this](const RecordedCall& c) {
      Element* e = At(c.received[0]);
      return e ? Text(e->text) : Answer{E_FAIL, {}};
    };
    h["get_nodeName"] = [this](const RecordedCall& c) {
      Element* e = At(c.received[0]);
      return e ? Text(e->name) : Answer{E_POINTER, {}};
    };
  }

  std::vector<List> lists;
};

}  // namespace rulemaps_test
