// File: dom.h
//
// A small DOM in the shape of the MSXML document interfaces the system's code
// uses, built on libxml2. Texts are UTF-8 std::strings at this layer; callers
// convert to and from BSTRs.
//
// What it reproduces:
//   - loadXML / load (synchronous), parse error code and reason, save and the
//     `xml` text (no indentation, CR LF after each top-level node);
//   - whitespace-only text nodes are dropped on load (MSXML's default
//     preserveWhiteSpace = false); other text is kept verbatim;
//   - selectSingleNode / selectNodes with XPath 1.0 relative to a node, results
//     in document order;
//   - node lists with length / item / nextNode (a snapshot taken when the list
//     is made);
//   - element text get / put, attributes kept in insertion order (a replaced
//     attribute keeps its place);
//   - create / append / insert / remove / replace, also with a node that is
//     already in the tree (it moves).
// What it leaves out: namespaces beyond their prefixes, DTDs (a document with
// a document type declaration is refused: XML_E_DTDPROHIBITED), so no entity
// but the predefined ones, asynchronous loading and network access.
//
// Ownership: every Node and NodeList holds its document's state by shared
// ownership, so a node stays valid after the Document object that made it was
// given a new text or destroyed. Nodes that are removed from the tree stay
// owned by their document until it goes away.
//
// Errors: operations raise XmlError with an HRESULT (E_POINTER for a null node,
// E_INVALIDARG for a bad argument, among them a text that is not well-formed
// UTF-8 or holds a character XML 1.0 cannot carry (such a text could be saved
// but never loaded again), E_FAIL for a bad XPath expression or a
// forbidden tree change, the file error for a failed save). Queries that find
// nothing answer a null Node or an empty list.
//
// Threads: one document must not be used from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/com/com_error.h"
#include "platform/xml/export.h"

namespace qm::xml {

namespace internal {
struct DocState;
}

// A DOM failure with the HRESULT MSXML would have raised. It is a COM error,
// so code that catches _com_error handles DOM failures as MSXML's smart
// pointers raised them.
class QM_XML_API XmlError : public _com_error {
 public:
  XmlError(HRESULT hr, const std::string& what) : _com_error(hr, what) {}
  HRESULT hr() const { return Error(); }
  const char* what() const { return Description().c_str(); }
};

// DOM node types with MSXML's numbers.
enum class NodeType : int {
  Unknown = 0,
  Element = 1,
  Attribute = 2,
  Text = 3,
  CDataSection = 4,
  EntityReference = 5,
  ProcessingInstruction = 7,
  Comment = 8,
  Document = 9,
};

class NodeList;

// A handle to one node (element, attribute, text, ...) or a null handle.
// Copies refer to the same node.
class QM_XML_API Node {
 public:
  Node() = default;

  explicit operator bool() const { return m_node != nullptr; }
  bool operator==(const Node& other) const { return m_node == other.m_node; }

  NodeType nodeType() const;
  // "#text", "#document", "#comment", "#cdata-section" for the unnamed kinds.
  std::string nodeName() const;

  // Element: the concatenated text of all descendant text nodes.
  // Attribute, text, comment: the value.
  std::string text() const;
  // Element: replaces all children by one text node (none for the empty text).
  // Attribute, text, comment: sets the value.
  void put_text(std::string_view value);

  // The node's markup (a document: every top-level node followed by CR LF).
  std::string xml() const;

  bool hasChildNodes() const;
  NodeList childNodes() const;
  Node firstChild() const;
  Node lastChild() const;
  Node nextSibling() const;
  Node previousSibling() const;
  Node parentNode() const;

  // XPath 1.0 with this node as the context node; the first match in document
  // order, or a null node. A bad expression raises XmlError(E_FAIL).
  Node selectSingleNode(std::string_view xpath) const;
  NodeList selectNodes(std::string_view xpath) const;

  // Attributes (elements only; other kinds raise E_FAIL on writes and read
  // as having none).
  std::optional<std::string> getAttribute(std::string_view name) const;
  // Sets the value; a new attribute goes after the existing ones.
  void setAttribute(std::string_view name, std::string_view value);
  void removeAttribute(std::string_view name);
  Node getAttributeNode(std::string_view name) const;
  // Puts an attribute node on the element. An attribute of the same name is
  // replaced in its place and returned (now detached); otherwise the new one
  // goes last and a null node is returned. The attribute must be detached.
  Node setAttributeNode(const Node& attribute);
  NodeList attributes() const;

  // Tree changes. A node that is already in the tree (also under this parent)
  // is moved. Each answers the node that was inserted or removed.
  Node appendChild(const Node& child);
  Node insertBefore(const Node& child, const Node& before);
  Node removeChild(const Node& child);
  // Puts newChild in oldChild's place and answers oldChild (detached).
  Node replaceChild(const Node& newChild, const Node& oldChild);

 private:
  friend class Document;
  friend class NodeList;
  friend struct internal::DocState;
  Node(std::shared_ptr<internal::DocState> doc, void* node) : m_doc(std::move(doc)), m_node(node) {}

  void* checked() const;

  std::shared_ptr<internal::DocState> m_doc;
  void* m_node = nullptr;  // xmlNodePtr, xmlAttrPtr or xmlDocPtr
};

// A list of nodes taken when the list was made, with MSXML's cursor.
class QM_XML_API NodeList {
 public:
  NodeList() = default;

  int32_t length() const { return static_cast<int32_t>(m_nodes.size()); }
  // A null node for an index outside 0..length-1.
  Node item(int32_t index) const;
  // The node at the cursor, advancing it; a null node after the last.
  Node nextNode();
  void reset() { m_pos = 0; }

 private:
  friend class Node;
  friend class Document;
  std::shared_ptr<internal::DocState> m_doc;
  std::vector<void*> m_nodes;
  size_t m_pos = 0;
};

// What went wrong in the last load: errorCode 0 when it succeeded.
struct ParseError {
  HRESULT errorCode = 0;
  std::string reason;
  int32_t line = 0;
  int32_t linepos = 0;
};

// Error codes of ParseError.
inline constexpr HRESULT XML_E_MISSINGROOT = MakeHResult(0xC00CE558u);
inline constexpr HRESULT XML_E_PARSEFAILED = MakeHResult(0xC00CE500u);
// A document with a document type declaration: documents never need a DTD,
// and one could make the parser expand entities without bound.
inline constexpr HRESULT XML_E_DTDPROHIBITED = MakeHResult(0xC00CE5A0u);

// The document object. Not copyable: it owns the choice of which tree is its
// current one; nodes share the trees.
class QM_XML_API Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Replaces the tree by the parsed text (UTF-8, whatever its declaration
  // says). On failure the document is empty and parseError() says why.
  bool loadXML(std::string_view text);
  // Reads the file (encoding from its BOM or declaration). A missing or
  // unreadable file gives the file error as the parse error code.
  bool load(const std::string& path);
  // The same for a file's bytes that the caller read itself.
  bool loadBytes(std::string_view bytes);
  const ParseError& parseError() const { return m_error; }

  // Writes xml() to the file (created or truncated); raises XmlError with the
  // file error on failure.
  void save(const std::string& path) const;
  std::string xml() const;

  // The document node itself.
  Node node() const;
  Node documentElement() const;
  bool hasChildNodes() const;
  NodeList childNodes() const { return node().childNodes(); }
  Node selectSingleNode(std::string_view xpath) const { return node().selectSingleNode(xpath); }
  NodeList selectNodes(std::string_view xpath) const { return node().selectNodes(xpath); }
  Node appendChild(const Node& child) { return node().appendChild(child); }

  // New detached nodes of this document. A name that is not a valid XML name
  // raises XmlError(E_INVALIDARG).
  Node createElement(std::string_view name);
  Node createAttribute(std::string_view name);
  Node createTextNode(std::string_view text);
  Node createComment(std::string_view text);

 private:
  std::shared_ptr<internal::DocState> m_state;
  ParseError m_error;
};

}  // namespace qm::xml
