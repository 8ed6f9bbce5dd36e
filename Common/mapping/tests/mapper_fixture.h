// Rules documents for the mapper tests: the built-in rules, optionally
// edited, held as text so no service is needed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Common/rules/builtin_rules.h"
#include "platform/base/text.h"
#include "platform/xml/dom.h"

namespace mapper_test {

using Edit = std::function<void(qm::xml::Document&)>;

inline std::u16string Rules(const Edit& edit = {}) {
  // The address sets: "internal" holds 10.0.0.0/8, "blocked" is empty.
  std::u16string text = builtin_rules::Document(builtin_rules::kInternalTenAndBlocked);
  if (edit) {
    qm::xml::Document doc;
    doc.loadXML(qm::Utf16ToUtf8(text));
    edit(doc);
    text = qm::Utf8ToUtf16(doc.xml());
  }
  return text;
}

// An element's attributes, name and value. Kept by value: a table of rows
// may outlive the braces it was written with.
using Attributes = std::vector<std::pair<const char*, const char*>>;

// Appends an element with attributes (name, value pairs) and text.
inline qm::xml::Node Append(qm::xml::Document& doc, qm::xml::Node parent, const char* name,
                            const Attributes& attributes,
                            const char* text = nullptr) {
  qm::xml::Node node = doc.createElement(name);
  for (const auto& [k, v] : attributes) node.setAttribute(k, v);
  if (text) node.put_text(text);
  return parent.appendChild(node);
}

inline qm::xml::Node MainEvent(qm::xml::Document& doc, const std::string& rawname) {
  return doc.selectSingleNode("/FSMappingRules/Events/Event[@rawname=\"" + rawname + "\"]");
}

// Removes every Token child of a main-model event.
inline void ClearTokens(qm::xml::Document& doc, const std::string& rawname) {
  qm::xml::Node event = MainEvent(doc, rawname);
  qm::xml::NodeList tokens = event.selectNodes("Token");
  for (int i = 0; i < tokens.length(); ++i) event.removeChild(tokens.item(i));
}

}  // namespace mapper_test
