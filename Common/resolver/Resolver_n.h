// Resolver_n: the DNS and WHOIS lookups of a client address, for the
// console's event details and reports and the helper server's Resolver.
//
// The WHOIS server is the setting `WhoisServer` under
// SOFTWARE\Helvik\Quillmarch NX\Configuration ("host" or "host:port"; the
// port is 43 unless given), a public registry's server by default. The
// reply is read with CIDSSocket's receive time-out and size cap, so a silent
// or endless server never holds the caller.
//
// Trust: the address is the caller's text and only goes into the query; the
// reply is the WHOIS server's text, returned as it came.
#pragma once

#include <string>

#include "platform/base/hresult.h"

namespace Resolver_n {

inline constexpr const char* kDefaultWhoisServer = "whois.arin.net";

// The name of a dotted IPv4 address: S_OK with it, E_FAIL without one,
// E_POINTER (logged) for a null address, or the socket layer's start error.
HRESULT ResolveDNS(const char* address, std::string& name);
// The WHOIS reply for the address (the query is the address followed by
// " \r\n"): readToEnd's result; the connect's error (logged); S_FALSE when
// the socket could not be made or used; E_POINTER for a null address.
HRESULT ResolveWhoIs(const char* address, std::string& reply);
// The text after the first occurrence of key in the address's WHOIS reply,
// up to the next LF, cut before its first "#"; "" when the key is missing or
// no LF follows. Leading blanks and a closing CR stay.
std::string GetWhoIsValue(const char* address, const char* key);
// The same on a reply already at hand.
std::string WhoIsValueOf(const std::string& reply, const char* key);

// The server and port the WHOIS lookups use now.
std::string WhoisServerSetting();

}  // namespace Resolver_n
