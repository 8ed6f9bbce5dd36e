// Writing a node as markup: no indentation, attributes in their order, empty
// elements as "<name/>", the characters that would not survive a reload
// written as references.
#include "platform/xml/internal/doc_state.h"

#include <libxml/tree.h>

#include <string_view>

namespace qm::xml::internal {
namespace {

std::string Content(xmlNodePtr n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

std::string QualifiedName(xmlNodePtr n) {
  std::string name;
  if (n->ns && n->ns->prefix) {
    name = reinterpret_cast<const char*>(n->ns->prefix);
    name += ':';
  }
  name += n->name ? reinterpret_cast<const char*>(n->name) : "";
  return name;
}

// The reference that stands for `c` in markup, or null when `c` is written as
// itself. Text escapes "&", "<", ">" and CR; an attribute value also the
// quote, tab and line feed, which a reload would otherwise change.
const char* Reference(char c, bool inAttribute) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\r':
      return "&#13;";
    case '"':
      return inAttribute ? "&quot;" : nullptr;
    case '\t':
      return inAttribute ? "&#9;" : nullptr;
    case '\n':
      return inAttribute ? "&#10;" : nullptr;
    default:
      return nullptr;
  }
}

void AppendEscaped(std::string& out, std::string_view s, bool inAttribute) {
  for (char c : s) {
    if (const char* ref = Reference(c, inAttribute)) {
      out += ref;
    } else {
      out += c;
    }
  }
}

void AppendEscapedAttr(std::string& out, std::string_view s) { AppendEscaped(out, s, true); }

void AppendNamespaces(std::string& out, xmlNodePtr n) {
  for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
    out += " xmlns";
    if (ns->prefix) {
      out += ':';
      out += reinterpret_cast<const char*>(ns->prefix);
    }
    out += "=\"";
    AppendEscapedAttr(out, ns->href ? reinterpret_cast<const char*>(ns->href) : "");
    out += '"';
  }
}

}  // namespace

void AppendEscapedText(std::string& out, const xmlChar* s) {
  if (!s) return;
  AppendEscaped(out, reinterpret_cast<const char*>(s), false);
}

void AppendMarkup(std::string& out, xmlNodePtr n) {
  switch (n->type) {
    case XML_ELEMENT_NODE: {
      std::string name = QualifiedName(n);
      out += '<';
      out += name;
      AppendNamespaces(out, n);
      for (xmlAttrPtr a = n->properties; a; a = a->next) {
        out += ' ';
        out += QualifiedName(reinterpret_cast<xmlNodePtr>(a));
        out += "=\"";
        AppendEscapedAttr(out, Content(reinterpret_cast<xmlNodePtr>(a)));
        out += '"';
      }
      if (!n->children) {
        out += "/>";
        return;
      }
      out += '>';
      for (xmlNodePtr c = n->children; c; c = c->next) AppendMarkup(out, c);
      out += "</";
      out += name;
      out += '>';
      return;
    }
    case XML_ATTRIBUTE_NODE:
      out += QualifiedName(n);
      out += "=\"";
      AppendEscapedAttr(out, Content(n));
      out += '"';
      return;
    case XML_TEXT_NODE:
      AppendEscapedText(out, n->content);
      return;
    case XML_CDATA_SECTION_NODE:
      out += "<![CDATA[";
      if (n->content) out += reinterpret_cast<const char*>(n->content);
      out += "]]>";
      return;
    case XML_ENTITY_REF_NODE:
      out += '&';
      out += reinterpret_cast<const char*>(n->name);
      out += ';';
      return;
    case XML_COMMENT_NODE:
      out += "<!--";
      if (n->content) out += reinterpret_cast<const char*>(n->content);
      out += "-->";
      return;
    case XML_PI_NODE:
      out += "<?";
      out += reinterpret_cast<const char*>(n->name);
      if (n->content && *n->content) {
        out += ' ';
        out += reinterpret_cast<const char*>(n->content);
      }
      out += "?>";
      return;
    case XML_DTD_NODE: {
      xmlBufferPtr buf = xmlBufferCreate();
      if (buf) {
        xmlNodeDump(buf, n->doc, n, 0, 0);
        out.append(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                   static_cast<size_t>(xmlBufferLength(buf)));
        xmlBufferFree(buf);
      }
      return;
    }
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: {
      auto* d = reinterpret_cast<xmlDocPtr>(n);
      for (xmlNodePtr c = d->children; c; c = c->next) {
        AppendMarkup(out, c);
        out += "\r\n";
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace qm::xml::internal
