// Small tagged texts, one element per field, built and read without an XML
// parser: the intrusion-event text and the other records the components pass
// to each other.
//
// An element is "<prefix><tag>value</tag><suffix>"; callers pass an empty
// prefix and "\r\n" as suffix to write one line per field. Readers find the
// first "<tag>" exactly as written (case matters, no attributes or blanks)
// and the first "</tag>" after it; a missing tag reads as "" or 0. Tag names
// are not checked.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;" when escape is set.
std::string fnXmlElement(std::string_view tag, std::string_view value, std::string_view prefix,
                         std::string_view suffix, bool escape);
// The value written with "%d", not escaped.
std::string fnXmlElementInt(std::string_view tag, int value, std::string_view prefix,
                            std::string_view suffix);
// The same elements appended to out, without a text of their own (a record
// of many fields is built in one string).
void appendXmlElement(std::string& out, std::string_view tag, std::string_view value,
                      std::string_view prefix, std::string_view suffix, bool escape);
void appendXmlElementInt(std::string& out, std::string_view tag, int value, std::string_view prefix,
                         std::string_view suffix);

// The text between the first "<tag>" and the first "</tag>" behind it.
std::string fnGetXmlValue(std::string_view xml, std::string_view tag, bool unescape);
// The same on a zero-terminated text (null reads as empty).
std::string fnGetXmlValueSz(const char* xml, std::string_view tag, bool unescape);

// The unescaped value as a signed decimal number: leading blanks and a sign
// are taken, reading stops at the first non-digit, nothing numeric gives 0.
// A number outside the 32-bit range gives the nearest limit.
LONG fnGetXmlInt(std::string_view xml, std::string_view tag);
LONG fnGetXmlIntSz(const char* xml, std::string_view tag);
// The same reading of a value already taken out (and unescaped).
LONG fnXmlIntValue(std::string_view value);
// The same reading of a value still escaped (a field of fnGetXmlFields),
// decoded first only when an entity is in it.
LONG fnXmlEscapedIntValue(std::string_view escaped);

// Several elements read in one pass over the text: fields[i].value is what
// fnGetXmlValue(xml, tags[i], false) answers, as a view into xml (still
// escaped). tags and fields have the same length; tags are distinct, not
// empty, and hold no '<', '>' or '/'. The cost is linear in the text.
struct XmlField {
  std::string_view value;
  bool present = false;  // "<tag>" occurs
  bool closed = false;   // and a "</tag>" behind it
};
void fnGetXmlFields(std::string_view xml, std::span<const std::string_view> tags,
                    std::span<XmlField> fields);

// "&lt;" -> "<", then "&gt;" -> ">", then "&amp;" -> "&", in place, so text
// escaped by fnXmlElement comes back as it was. One pass over the text.
void fnXmlUnescape(std::string& text);
// The same on a copy of text (a value read by fnGetXmlFields).
std::string fnXmlUnescaped(std::string_view text);
