// The filter's values text: the request's query (and cookies) reduced to
// the decoded values of its items, joined by "&".
//
// The source text is the query, followed by "&" and the cookie header with
// each ";" and "," turned into "&" when there is one. It is split at "&"
// (empty items skipped); an item's name is the part before its first "=",
// upper-cased (empty when the item has no "=" or starts with it), its value
// the part after that "=", or the whole item. Items whose name holds
// "SESSIONID" or "VIEWSTATE" are dropped; every other value is decoded by
// UrlDecode with decoded zero bytes made 0x01, and the values are joined by
// "&". Names are not kept.
//
// Every byte of both inputs comes from the client. Work and memory are
// linear in the input.
#pragma once

#include <string>
#include <string_view>

std::string FilterParameters(std::string_view query, std::string_view cookies);

// The part of a request target after its first "?", empty without one.
std::string_view QueryOfTarget(std::string_view target);
// The target cut before its first "?" when that "?" is not its first
// character.
std::string_view PathOfTarget(std::string_view target);
// The part of an X-Forwarded-For value before its first ",".
std::string_view FirstForwardedAddress(std::string_view forwarded);
// True when text equals "/404_Object_Not_Found" without regard to case.
bool Is404Url(std::string_view text);
// The status the host answers "/404_Object_Not_Found" with: what a request
// the module refuses is sent, and recorded.
inline constexpr unsigned kRefusedStatus = 404;
