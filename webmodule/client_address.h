// The client address of a request as the filter and the extension check and
// record it.
//
// X-Forwarded-For is believed only from a client in the "internal" address
// set (a proxy of our own): its first address replaces the client's. An
// internal client that forwards nothing is the proxy itself and is not
// checked against the blocked set or the attack rules. Without an
// "internal" set, or from any other client, the header is ignored and the
// connecting address is the one checked and recorded, so no client picks
// the address it is judged by.
#pragma once

#include <functional>
#include <string>

#include "platform/base/win_types.h"
#include "webmodule/filter_parameters.h"

class CIDSThreadPool;

// client: the connecting address in, the address to use out. Answers whether
// the address check (blocked set, attack rules) applies. forwarded() reads
// the X-Forwarded-For value; it is asked only for an internal client.
bool ResolveClientAddress(CIDSThreadPool& pool, std::string& client,
                          const std::function<std::string()>& forwarded);

// The same with isInternal(address) answering whether the "internal" set
// holds the address.
template <typename IsInternal, typename Forwarded>
bool ResolveClientAddressBy(IsInternal&& isInternal, std::string& client, Forwarded&& forwarded) {
  if (!isInternal(client.c_str())) return true;
  const std::string value = forwarded();
  const std::string_view first = FirstForwardedAddress(value);
  if (first.empty()) return false;
  client.assign(first);
  return true;
}

// Logs string 102 (with the 404 document) or 103 of the module's table for a
// blocked client.
void LogBlockedClient(UINT stringId, const std::string& client);

// "HTTPS" upper-cased equals "ON".
bool IsHttpsOn(const std::string& https);
