// The libxml2 tree behind a Document, shared by every Node and NodeList.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "platform/xml/dom.h"

namespace qm::xml::internal {

struct DocState : std::enable_shared_from_this<DocState> {
  explicit DocState(xmlDocPtr d, bool decl) : doc(d), hadDeclaration(decl) {}
  ~DocState();
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;

  // A fresh, empty document.
  static std::shared_ptr<DocState> Empty();

  Node wrap(void* n) { return n ? Node(shared_from_this(), n) : Node(); }

  // Tree bookkeeping: a node that leaves the tree is remembered here and freed
  // with the document; one that joins a tree is forgotten again.
  void detached(xmlNodePtr n) { loose.insert(n); }
  void attached(xmlNodePtr n) { loose.erase(n); }

  xmlDocPtr doc;
  bool hadDeclaration;
  std::unordered_set<xmlNodePtr> loose;
};

// Serialisation of one node, the way MSXML writes it.
void AppendMarkup(std::string& out, xmlNodePtr n);
void AppendEscapedText(std::string& out, const xmlChar* s);

}  // namespace qm::xml::internal
