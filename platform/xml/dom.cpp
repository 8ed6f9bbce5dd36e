/*
 * Keeps a DOM over libxml2 trees: source text or file bytes are parsed into a tree that a DocState
 * owns, and nodes and lists carry that DocState along with raw libxml2 pointers. Edits relink the
 * tree by hand so that a node pointer stays valid while its node moves. A node taken out of the
 * tree, or created and not yet placed, is reported with detached(), and one put back with
 * attached(). The DocState frees such loose nodes together with the tree, so an edit that misses
 * one of these calls leaks a node or frees it twice. Loading replaces the whole state, by an empty
 * document when it fails.
 */
#include "platform/xml/dom.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/xml/internal/doc_state.h"

namespace qm::xml {

using internal::DocState;

namespace {

// The pointer leads into s and is good only while s lives unchanged. Callers first copy a
// string_view into a named string, because a view need not end in a NUL.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

void InitLibrary() {
  // Loading and creating documents both come through here, perhaps on several threads at once;
  // call_once lets one of them initialise libxml2 while the others wait.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Also used for attributes and documents: libxml2 gives these structs the same leading fields
// (type, name, children, last, parent, next, prev, doc). Fields further on, such as content or
// properties, may be read only after the type is checked.
xmlNodePtr N(void* p) { return static_cast<xmlNodePtr>(p); }

bool IsAttr(xmlNodePtr n) { return n->type == XML_ATTRIBUTE_NODE; }
bool IsDoc(xmlNodePtr n) {
  return n->type == XML_DOCUMENT_NODE || n->type == XML_HTML_DOCUMENT_NODE;
}
// Nodes that may hold children in the DOM.
bool IsContainer(xmlNodePtr n) { return n->type == XML_ELEMENT_NODE || IsDoc(n); }

bool IsWhitespaceOnly(const xmlChar* s) {
  // Missing content counts as blank, as does an empty string. Only XML's four white space
  // characters are blank, so a no-break space keeps its text node.
  if (!s) return true;
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  return true;
}

// Drops whitespace-only text nodes under n (not inside attributes).
void DropBlankText(xmlNodePtr n) {
  xmlNodePtr c = n->children;
  while (c) {
    // Taken before c may be freed, since c->next is gone after that.
    xmlNodePtr next = c->next;
    if (c->type == XML_TEXT_NODE && IsWhitespaceOnly(c->content)) {
      // The node is freed outright, not kept as a loose node, so this may run only while no handle
      // to the tree exists. CDATA sections are kept even when blank.
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    } else if (c->type == XML_ELEMENT_NODE) {
      DropBlankText(c);
    }
    c = next;
  }
}

std::string FormatParseReason(const xmlError* e) {
  // libxml2 ends its messages with a line break, which is cut off below so that the reason can
  // stand inside a longer message.
  if (!e || !e->message) return "unknown parse error";
  std::string r = e->message;
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  return r;
}

bool StartsWithDeclaration(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // The white space after the five characters matters: "<?xml-stylesheet" begins the same way but
  // is a processing instruction.
  return text.size() > 5 && text.substr(0, 5) == "<?xml" &&
         (text[5] == ' ' || text[5] == '\t' || text[5] == '\r' || text[5] == '\n');
}

// Links child as the last child of parent (no merging of text nodes).
void LinkLast(xmlNodePtr parent, xmlNodePtr child) {
  // xmlAddChild is not used because it may merge a text node into its neighbour and free it, which
  // would leave the caller's handle dangling. The child must already be out of its old place, as
  // its old links are overwritten.
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last)
    parent->last->next = child;
  else
    parent->children = child;
  parent->last = child;
}

// ref must have a parent. With children A, B and ref B, the new node gets prev A and next B; with
// ref A it becomes parent->children. parent->last stays as it is, because ref still follows the
// new node.
void LinkBefore(xmlNodePtr ref, xmlNodePtr child) {
  xmlNodePtr parent = ref->parent;
  child->parent = parent;
  child->next = ref;
  child->prev = ref->prev;
  if (ref->prev)
    ref->prev->next = child;
  else
    parent->children = child;
  ref->prev = child;
}

bool IsAncestorOrSelf(xmlNodePtr candidate, xmlNodePtr n) {
  // Climbs from n to the top, so the cost is the depth of n and not the size of the candidate's
  // subtree.
  for (xmlNodePtr p = n; p; p = p->parent)
    if (p == candidate) return true;
  return false;
}

// Takes over s and frees it, so it may be given only strings libxml2 allocated for the caller,
// never a pointer into a node. Null gives an empty string.
std::string ToString(xmlChar* s) {
  std::string r = s ? reinterpret_cast<const char*>(s) : "";
  xmlFree(s);
  return r;
}

void CheckName(std::string_view name) {
  std::string s(name);
  // The length test catches a NUL inside the name: xmlValidateName would stop there and accept
  // "a\0b" as "a". It answers 0 for a valid name.
  if (s.empty() || s.size() != std::strlen(s.c_str()) || xmlValidateName(X(s), 0) != 0)
    throw XmlError(E_INVALIDARG, "invalid XML name");
}

// Texts must be well-formed UTF-8 of characters XML 1.0 can carry, or the
// saved document could never be read again.
void CheckText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t len = 0;
    // The lead byte gives the length and the first bits; each following byte adds six. For C3 A9,
    // cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else {
      throw XmlError(E_INVALIDARG, "text is not well-formed UTF-8");
    }
    // Must come before the loop below, which would otherwise read past the end when the text stops
    // inside a character.
    if (i + len > s.size()) throw XmlError(E_INVALIDARG, "text is not well-formed UTF-8");
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) throw XmlError(E_INVALIDARG, "text is not well-formed UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by len. It refuses overlong forms:
    // C0 80 decodes to 0, which is below 0x80.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Leaves out the surrogates, FFFE, FFFF and control characters other than tab, line feed and
    // carriage return. NUL is refused too, so a text that passes can be handed to libxml2 as a C
    // string.
    bool ok =
        cp >= kMin[len] && (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                            (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF));
    if (!ok) throw XmlError(E_INVALIDARG, "text holds a character XML cannot carry");
    i += len;
  }
}

struct XPathErrors {
  std::string message;
  // Static because libxml2 calls it through a plain function pointer, with the object as ctx. Only
  // the first message is kept.
  static void Collect(void* ctx, xmlErrorPtr e) {
    auto* self = static_cast<XPathErrors*>(ctx);
    if (self->message.empty()) self->message = FormatParseReason(e);
  }
};

}  // namespace

namespace internal {

DocState::~DocState() {
  // The loose nodes go before the document, because libxml2 looks in the document's dictionary to
  // decide which of their strings to free. Freeing a node frees its subtree, so a node in this
  // list must not also hang under another node.
  for (xmlNodePtr n : loose) {
    if (n->type == XML_ATTRIBUTE_NODE)
      xmlFreeProp(reinterpret_cast<xmlAttrPtr>(n));
    else
      xmlFreeNode(n);
  }
  xmlFreeDoc(doc);
}

std::shared_ptr<DocState> DocState::Empty() {
  InitLibrary();
  xmlDocPtr d = xmlNewDoc(BAD_CAST "1.0");
  if (!d) throw XmlError(E_OUTOFMEMORY, "out of memory");
  return std::make_shared<DocState>(d, false);
}

}  // namespace internal

// ---------------------------------------------------------------- Node

void* Node::checked() const {
  // Node methods get their pointer through here before reading it, so a null handle ends in
  // E_POINTER and not in a crash.
  if (!m_node) throw XmlError(E_POINTER, "null node");
  return m_node;
}

NodeType Node::nodeType() const {
  switch (N(checked())->type) {
    case XML_ELEMENT_NODE:
      return NodeType::Element;
    case XML_ATTRIBUTE_NODE:
      return NodeType::Attribute;
    case XML_TEXT_NODE:
      return NodeType::Text;
    case XML_CDATA_SECTION_NODE:
      return NodeType::CDataSection;
    case XML_ENTITY_REF_NODE:
      return NodeType::EntityReference;
    case XML_PI_NODE:
      return NodeType::ProcessingInstruction;
    case XML_COMMENT_NODE:
      return NodeType::Comment;
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
      return NodeType::Document;
    default:
      return NodeType::Unknown;
  }
}

std::string Node::nodeName() const {
  xmlNodePtr n = N(checked());
  switch (n->type) {
    case XML_TEXT_NODE:
      return "#text";
    case XML_CDATA_SECTION_NODE:
      return "#cdata-section";
    case XML_COMMENT_NODE:
      return "#comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
      return "#document";
    default:
      break;
  }
  // Documents have returned above, which matters because xmlDoc has no ns field where a node has
  // one. Prefix "a" and name "b" give "a:b".
  std::string name;
  if (n->ns && n->ns->prefix) {
    name = reinterpret_cast<const char*>(n->ns->prefix);
    name += ':';
  }
  if (n->name) name += reinterpret_cast<const char*>(n->name);
  return name;
}

std::string Node::text() const {
  xmlNodePtr n = N(checked());
  if (IsDoc(n)) {
    // A document answers with the text of its root element, so text in comments beside the root is
    // not included.
    xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(n));
    return root ? ToString(xmlNodeGetContent(root)) : std::string();
  }
  return ToString(xmlNodeGetContent(n));
}

void Node::put_text(std::string_view value) {
  xmlNodePtr n = N(checked());
  // Checked before anything changes, so a refused value leaves the node with its old content.
  CheckText(value);
  std::string v(value);
  switch (n->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      // Children leave the tree but stay owned by the document, so handles
      // to them remain valid.
      while (xmlNodePtr c = n->children) {
        // Unlinking moves n->children on to the next child, which is what ends the loop.
        xmlUnlinkNode(c);
        m_doc->detached(c);
      }
      // An emptied element is left without children, while an attribute still gets a text node, an
      // empty one.
      if (v.empty() && n->type == XML_ELEMENT_NODE) return;
      // The value becomes one raw text node. xmlNodeSetContent would read "&" in it as the start
      // of an entity reference.
      xmlNodePtr t = xmlNewDocTextLen(n->doc, X(v), static_cast<int>(v.size()));
      if (!t) throw XmlError(E_OUTOFMEMORY, "out of memory");
      LinkLast(n, t);
      return;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      xmlNodeSetContentLen(n, X(v), static_cast<int>(v.size()));
      return;
    default:
      throw XmlError(E_FAIL, "text cannot be set on this node");
  }
}

std::string Node::xml() const {
  xmlNodePtr n = N(checked());
  std::string out;
  // Written anew, not copied from the source: whatever encoding the source named is dropped.
  // Markup of a single element never gets this line.
  if (IsDoc(n) && m_doc->hadDeclaration) out += "<?xml version=\"1.0\"?>\r\n";
  internal::AppendMarkup(out, n);
  return out;
}

bool Node::hasChildNodes() const {
  xmlNodePtr n = N(checked());
  // libxml2 keeps an attribute's value as child nodes; the IsContainer test hides them here and in
  // the child accessors below.
  return IsContainer(n) && n->children != nullptr;
}

NodeList Node::childNodes() const {
  xmlNodePtr n = N(checked());
  NodeList list;
  list.m_doc = m_doc;
  // The list is a snapshot: later inserts and removals do not change it, so a caller may edit the
  // tree while walking it.
  if (IsContainer(n))
    for (xmlNodePtr c = n->children; c; c = c->next) list.m_nodes.push_back(c);
  return list;
}

Node Node::firstChild() const {
  xmlNodePtr n = N(checked());
  return IsContainer(n) ? m_doc->wrap(n->children) : Node();
}

Node Node::lastChild() const {
  xmlNodePtr n = N(checked());
  return IsContainer(n) ? m_doc->wrap(n->last) : Node();
}

Node Node::nextSibling() const {
  xmlNodePtr n = N(checked());
  // Attributes of one element are chained through next and prev, but in the DOM they are not
  // siblings, so the chain is not shown.
  return IsAttr(n) || IsDoc(n) ? Node() : m_doc->wrap(n->next);
}

Node Node::previousSibling() const {
  xmlNodePtr n = N(checked());
  return IsAttr(n) || IsDoc(n) ? Node() : m_doc->wrap(n->prev);
}

Node Node::parentNode() const {
  xmlNodePtr n = N(checked());
  // An attribute's parent pointer names its element, yet the DOM gives an attribute no parent.
  return IsAttr(n) || IsDoc(n) ? Node() : m_doc->wrap(n->parent);
}

NodeList Node::selectNodes(std::string_view xpath) const {
  xmlNodePtr n = N(checked());
  std::string expr(xpath);
  if (expr.size() != std::strlen(expr.c_str())) throw XmlError(E_INVALIDARG, "NUL in XPath");
  xmlXPathContextPtr ctx = xmlXPathNewContext(m_doc->doc);
  if (!ctx) throw XmlError(E_OUTOFMEMORY, "out of memory");
  XPathErrors errors;
  // Collects the error for the exception below instead of letting libxml2 print it. No namespace
  // prefixes are registered on the context.
  ctx->error = &XPathErrors::Collect;
  ctx->userData = &errors;
  xmlXPathObjectPtr res = xmlXPathNodeEval(n, X(expr), ctx);
  NodeList list;
  list.m_doc = m_doc;
  // A failed evaluation gives no result, and an expression such as "count(a)" gives a number; both
  // are errors. A node set without members is not, and gives an empty list.
  bool bad = !res || res->type != XPATH_NODESET;
  if (!bad && res->nodesetval) {
    xmlNodeSetPtr set = res->nodesetval;
    for (int i = 0; i < set->nodeNr; ++i) {
      xmlNodePtr m = set->nodeTab[i];
      // Namespace nodes belong to the result object and are freed with it, so a pointer to one
      // would dangle.
      if (m && m->type != XML_NAMESPACE_DECL) list.m_nodes.push_back(m);
    }
  }
  // Frees the result and the context, not the tree nodes that were found. It comes before the
  // throw so that a bad expression leaks neither.
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  if (bad) {
    std::string msg =
        errors.message.empty() ? "XPath expression does not select nodes" : errors.message;
    throw XmlError(E_FAIL, "XPath '" + expr + "': " + msg);
  }
  return list;
}

Node Node::selectSingleNode(std::string_view xpath) const {
  NodeList list = selectNodes(xpath);
  // Gives a null node when nothing matches; a bad expression throws as in selectNodes.
  return list.item(0);
}

std::optional<std::string> Node::getAttribute(std::string_view name) const {
  xmlNodePtr n = N(checked());
  if (n->type != XML_ELEMENT_NODE) return std::nullopt;
  std::string nm(name);
  xmlAttrPtr a = xmlHasProp(n, X(nm));
  // No value at all means the attribute is missing; one that is present but empty gives an empty
  // string.
  if (!a) return std::nullopt;
  return ToString(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a)));
}

Node Node::getAttributeNode(std::string_view name) const {
  xmlNodePtr n = N(checked());
  if (n->type != XML_ELEMENT_NODE) return Node();
  std::string nm(name);
  return m_doc->wrap(xmlHasProp(n, X(nm)));
}

void Node::setAttribute(std::string_view name, std::string_view value) {
  xmlNodePtr n = N(checked());
  if (n->type != XML_ELEMENT_NODE) throw XmlError(E_FAIL, "attributes belong to elements");
  CheckText(value);
  std::string nm(name);
  // An existing attribute keeps its node and its position and only its value changes, so handles
  // to it stay good.
  if (xmlAttrPtr a = xmlHasProp(n, X(nm))) {
    m_doc->wrap(a).put_text(value);
    return;
  }
  CheckName(name);
  // Created without a value because xmlNewDocProp would parse entity references in it; put_text
  // stores the characters as they are.
  xmlAttrPtr a = xmlNewDocProp(n->doc, X(nm), nullptr);
  if (!a) throw XmlError(E_OUTOFMEMORY, "out of memory");
  m_doc->wrap(a).put_text(value);
  // Attach last among the attributes.
  a->parent = n;
  if (!n->properties) {
    n->properties = a;
  } else {
    xmlAttrPtr last = n->properties;
    while (last->next) last = last->next;
    last->next = a;
    a->prev = last;
  }
}

void Node::removeAttribute(std::string_view name) {
  xmlNodePtr n = N(checked());
  if (n->type != XML_ELEMENT_NODE) return;
  std::string nm(name);
  if (xmlAttrPtr a = xmlHasProp(n, X(nm))) {
    xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(a));
    // The attribute is kept as a loose node, so a handle to it still works and setAttributeNode
    // can put it back.
    m_doc->detached(reinterpret_cast<xmlNodePtr>(a));
  }
}

// Answers the attribute that was replaced, or a null node when none was. An attribute already on
// this element is left where it is.
Node Node::setAttributeNode(const Node& attribute) {
  xmlNodePtr n = N(checked());
  xmlNodePtr an = N(attribute.checked());
  if (n->type != XML_ELEMENT_NODE) throw XmlError(E_FAIL, "attributes belong to elements");
  if (!IsAttr(an) || attribute.m_doc != m_doc) throw XmlError(E_INVALIDARG, "not an attribute");
  auto* a = reinterpret_cast<xmlAttrPtr>(an);
  if (a->parent == n) return Node();
  if (a->parent) throw XmlError(E_FAIL, "attribute belongs to another element");
  xmlAttrPtr old = xmlHasProp(n, a->name);
  // xmlHasProp compares names without their namespace. A match in another namespace is a different
  // attribute, so both stay.
  if (old && old->ns != a->ns) old = nullptr;
  // Leaves the loose nodes before it is linked; otherwise the element and the DocState would both
  // free it.
  m_doc->attached(an);
  a->parent = n;
  if (old) {
    // Takes the old attribute's place.
    a->prev = old->prev;
    a->next = old->next;
    if (old->prev)
      old->prev->next = a;
    else
      n->properties = a;
    if (old->next) old->next->prev = a;
    // Cleared by hand because the neighbours already point to the new attribute. With x, y, z and
    // a new y, the chain is now x, new y, z, and the old y stands alone.
    old->parent = nullptr;
    old->prev = old->next = nullptr;
    m_doc->detached(reinterpret_cast<xmlNodePtr>(old));
    return m_doc->wrap(old);
  }
  a->next = nullptr;
  a->prev = nullptr;
  if (!n->properties) {
    n->properties = a;
  } else {
    xmlAttrPtr last = n->properties;
    while (last->next) last = last->next;
    last->next = a;
    a->prev = last;
  }
  return Node();
}

NodeList Node::attributes() const {
  xmlNodePtr n = N(checked());
  NodeList list;
  list.m_doc = m_doc;
  if (n->type == XML_ELEMENT_NODE)
    for (xmlAttrPtr a = n->properties; a; a = a->next) list.m_nodes.push_back(a);
  return list;
}

namespace {

// Checks that child may go under parent and takes it out of where it is.
void PrepareInsert(DocState& doc, xmlNodePtr parent, xmlNodePtr child) {
  // The checks come before the first change, so a refused insert leaves both the tree and the
  // loose nodes as they were.
  if (!IsContainer(parent)) throw XmlError(E_FAIL, "this node cannot have children");
  if (IsAttr(child) || IsDoc(child)) throw XmlError(E_INVALIDARG, "node cannot be a child");
  // Without this a node could be hung under its own descendant, and walks up or down the tree
  // would never end.
  if (IsAncestorOrSelf(child, parent)) throw XmlError(E_FAIL, "node would contain itself");
  // A node with a parent is moved from there, be it in the document or in a loose subtree. One
  // without a parent is itself a loose node and has to leave that list.
  if (child->parent) {
    xmlUnlinkNode(child);
  } else {
    doc.attached(child);
  }
}

}  // namespace

Node Node::appendChild(const Node& child) {
  xmlNodePtr p = N(checked());
  xmlNodePtr c = N(child.checked());
  if (child.m_doc != m_doc) throw XmlError(E_INVALIDARG, "node of another document");
  PrepareInsert(*m_doc, p, c);
  LinkLast(p, c);
  return child;
}

Node Node::insertBefore(const Node& child, const Node& before) {
  // A null reference means the end of the list, as in the DOM.
  if (!before) return appendChild(child);
  xmlNodePtr p = N(checked());
  xmlNodePtr c = N(child.checked());
  xmlNodePtr ref = N(before.m_node);
  if (child.m_doc != m_doc || before.m_doc != m_doc)
    throw XmlError(E_INVALIDARG, "node of another document");
  if (ref->parent != p) throw XmlError(E_INVALIDARG, "reference node is not a child");
  // The node is already in place. Going on would unlink ref and then ask LinkBefore for the parent
  // it no longer has.
  if (c == ref) return child;
  PrepareInsert(*m_doc, p, c);
  LinkBefore(ref, c);
  return child;
}

Node Node::removeChild(const Node& child) {
  xmlNodePtr p = N(checked());
  xmlNodePtr c = N(child.checked());
  // The attribute test is needed because an attribute's parent pointer also names its element and
  // would pass the parent test.
  if (child.m_doc != m_doc || c->parent != p || IsAttr(c))
    throw XmlError(E_INVALIDARG, "node is not a child");
  xmlUnlinkNode(c);
  m_doc->detached(c);
  return child;
}

Node Node::replaceChild(const Node& newChild, const Node& oldChild) {
  xmlNodePtr p = N(checked());
  xmlNodePtr nc = N(newChild.checked());
  xmlNodePtr oc = N(oldChild.checked());
  if (newChild.m_doc != m_doc || oldChild.m_doc != m_doc)
    throw XmlError(E_INVALIDARG, "node of another document");
  if (oc->parent != p || IsAttr(oc)) throw XmlError(E_INVALIDARG, "node is not a child");
  // Replacing a node by itself changes nothing; the steps below would unlink the very node that
  // marks the place.
  if (nc == oc) return oldChild;
  PrepareInsert(*m_doc, p, nc);
  // The new node goes in before the old one leaves, because the old one marks the position.
  LinkBefore(oc, nc);
  xmlUnlinkNode(oc);
  m_doc->detached(oc);
  return oldChild;
}

// ---------------------------------------------------------------- NodeList

Node NodeList::item(int32_t index) const {
  // An index out of range, negative ones included, gives a null node and does not throw.
  if (index < 0 || static_cast<size_t>(index) >= m_nodes.size()) return Node();
  return Node(m_doc, m_nodes[static_cast<size_t>(index)]);
}

Node NodeList::nextNode() {
  // Keeps giving null nodes once the end is reached. item() does not move this position.
  if (m_pos >= m_nodes.size()) return Node();
  return Node(m_doc, m_nodes[m_pos++]);
}

// ---------------------------------------------------------------- Document

namespace {

// What the parser saw of a document type declaration.
struct DoctypeSeen {
  bool seen = false;
  int line = 0;
  int column = 0;
};

// Called at "<!DOCTYPE name ...", before any declaration of its subset is
// read: stops the parser there, so no entity is ever declared or expanded.
void RefuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* seen = static_cast<DoctypeSeen*>(ctxt->_private);
  if (seen && !seen->seen) {
    seen->seen = true;
    // The position is read before the parser is stopped, while its input still stands at the
    // declaration.
    seen->line = xmlSAX2GetLineNumber(ctx);
    seen->column = xmlSAX2GetColumnNumber(ctx);
  }
  xmlStopParser(ctxt);
}

// Parses `size` bytes at `bytes` with the parser context `ctxt` (the encoding
// given, or detected when null). Documents never carry a DTD: one with a
// document type declaration is refused with XML_E_DTDPROHIBITED in `error`.
xmlDocPtr ParseRefusingDtd(xmlParserCtxtPtr ctxt, const char* bytes, int size,
                           const char* encoding, ParseError& error) {
  DoctypeSeen seen;
  // The SAX callback receives only the parser context, so _private carries the result to it. It
  // points to a local variable and is therefore cleared right after parsing.
  ctxt->_private = &seen;
  ctxt->sax->internalSubset = RefuseDoctype;
  // No network access, and no messages printed by libxml2; the last error can still be read from
  // the context.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDocPtr d = xmlCtxtReadMemory(ctxt, bytes, size, nullptr, encoding, options);
  ctxt->_private = nullptr;
  // The flag decides, not d, since a stopped parser may or may not hand back a tree.
  if (!seen.seen) return d;
  if (d) xmlFreeDoc(d);
  error.errorCode = XML_E_DTDPROHIBITED;
  error.reason = "DTD is prohibited.";
  error.line = seen.line;
  error.linepos = seen.column;
  return nullptr;
}

// Takes the parser's answer `d` for `text` and frees the parser context. A
// document with a root element becomes `state`; otherwise `state` is the
// empty document and `error` tells why, unless it holds an error already.
// `noMarkup` marks a text known to hold no element at all.
bool TakeParsed(xmlParserCtxtPtr ctxt, xmlDocPtr d, std::string_view text, bool noMarkup,
                ParseError& error, std::shared_ptr<DocState>& state) {
  if (!d || !xmlDocGetRootElement(d)) {
    if (error.errorCode == 0) {
      const xmlError* e = xmlCtxtGetLastError(ctxt);
      // Text without any "<", such as "hello", is reported as a missing root, while "<a>" is a
      // parse failure with libxml2's own reason.
      const bool noRoot = noMarkup || (d && !xmlDocGetRootElement(d));
      if (text.empty() || noRoot || !e || e->code == XML_ERR_DOCUMENT_EMPTY) {
        error.errorCode = XML_E_MISSINGROOT;
        error.reason = "XML document must have a top level element.";
      } else {
        error.errorCode = XML_E_PARSEFAILED;
        error.reason = FormatParseReason(e);
      }
      if (e) {
        error.line = e->line;
        // libxml2 stores the column of a parser error in int2.
        error.linepos = e->int2;
      }
    }
    if (d) xmlFreeDoc(d);
    // Only now, because e points into the context; what is needed from it has been copied to
    // error.
    xmlFreeParserCtxt(ctxt);
    state = DocState::Empty();
    return false;
  }
  xmlFreeParserCtxt(ctxt);
  // Runs before the DocState exists, so no handle can point to a text node that is freed here.
  DropBlankText(reinterpret_cast<xmlNodePtr>(d));
  state = std::make_shared<DocState>(d, StartsWithDeclaration(text));
  return true;
}

}  // namespace

// Starts with an empty document and not a null state, so nodes can be created and added before
// anything is loaded.
Document::Document() : m_state(DocState::Empty()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

bool Document::loadXML(std::string_view text) {
  InitLibrary();
  m_error = ParseError{};
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) throw XmlError(E_OUTOFMEMORY, "out of memory");
  xmlDocPtr d = nullptr;
  // The parser takes the size as an int. The error set here survives because TakeParsed only fills
  // in an error when there is none.
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    m_error.errorCode = E_OUTOFMEMORY;
    m_error.reason = "text too large";
  } else if (!text.empty()) {
    // The text is UTF-8 whatever its declaration says.
    d = ParseRefusingDtd(ctxt, text.data(), static_cast<int>(text.size()), "UTF-8", m_error);
  }
  return TakeParsed(ctxt, d, text, text.find('<') == std::string_view::npos, m_error, m_state);
}

bool Document::load(const std::string& path) {
  InitLibrary();
  m_error = ParseError{};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since later calls may change errno.
    int err = errno;
    m_state = DocState::Empty();
    m_error.errorCode =
        HRESULT_FROM_WIN32(err == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    m_error.reason = "The system cannot open the file '" + path + "'.";
    return false;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file gives an empty string here and ends as a missing root, not as a file error.
  return loadBytes(buf.str());
}

bool Document::loadBytes(std::string_view bytes) {
  InitLibrary();
  m_error = ParseError{};
  // A file may carry its own encoding: let the parser detect it.
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) throw XmlError(E_OUTOFMEMORY, "out of memory");
  xmlDocPtr d = bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)
                    ? nullptr
                    : ParseRefusingDtd(ctxt, bytes.data(), static_cast<int>(bytes.size()),
                                       nullptr, m_error);
  // (The file's bytes may be in another encoding: no looking for "<" here.)
  return TakeParsed(ctxt, d, bytes, false, m_error, m_state);
}

void Document::save(const std::string& path) const {
  // Built before the file is opened, because "wb" empties it: if making the text throws, the old
  // file is still whole.
  std::string text = xml();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    int err = errno;
    DWORD code = err == EACCES   ? ERROR_ACCESS_DENIED
                 : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                 : ERROR_WRITE_FAULT;
    throw XmlError(HRESULT_FROM_WIN32(code), "cannot write '" + path + "': " + std::strerror(err));
  }
  size_t written = std::fwrite(text.data(), 1, text.size(), f);
  bool ok = written == text.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // because buffered bytes may fail to reach the disk only then.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw XmlError(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), "cannot write '" + path + "'");
}

std::string Document::xml() const { return node().xml(); }

Node Document::node() const { return m_state->wrap(m_state->doc); }

Node Document::documentElement() const { return m_state->wrap(xmlDocGetRootElement(m_state->doc)); }

// Any top-level node counts, so a document holding just a comment answers true.
bool Document::hasChildNodes() const { return m_state->doc->children != nullptr; }

Node Document::createElement(std::string_view name) {
  CheckName(name);
  std::string nm(name);
  xmlNodePtr n = xmlNewDocNode(m_state->doc, nullptr, X(nm), nullptr);
  if (!n) throw XmlError(E_OUTOFMEMORY, "out of memory");
  // A new node is loose until it is inserted, so it is freed with the document even when it is
  // never placed. The other create calls do the same.
  m_state->detached(n);
  return m_state->wrap(n);
}

Node Document::createAttribute(std::string_view name) {
  CheckName(name);
  std::string nm(name);
  // The null value leaves the attribute without children until put_text gives it a text node.
  xmlAttrPtr a = xmlNewDocProp(m_state->doc, X(nm), nullptr);
  if (!a) throw XmlError(E_OUTOFMEMORY, "out of memory");
  m_state->detached(reinterpret_cast<xmlNodePtr>(a));
  return m_state->wrap(a);
}

Node Document::createTextNode(std::string_view text) {
  CheckText(text);
  std::string t(text);
  xmlNodePtr n = xmlNewDocTextLen(m_state->doc, X(t), static_cast<int>(t.size()));
  if (!n) throw XmlError(E_OUTOFMEMORY, "out of memory");
  m_state->detached(n);
  return m_state->wrap(n);
}

Node Document::createComment(std::string_view text) {
  CheckText(text);
  std::string t(text);
  // Reads the text up to its NUL; CheckText has refused any NUL inside, so nothing is cut off.
  xmlNodePtr n = xmlNewDocComment(m_state->doc, X(t));
  if (!n) throw XmlError(E_OUTOFMEMORY, "out of memory");
  m_state->detached(n);
  return m_state->wrap(n);
}

}  // namespace qm::xml
