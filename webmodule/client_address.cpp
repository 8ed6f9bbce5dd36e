/*
 * Settles which address a request is judged by, logs blocked clients and reads the HTTPS flag; the
 * address decision itself is made in the header's template, which gets the pool's lookup from
 * here.
 */
#include "webmodule/client_address.h"

#include <cstdio>

#include "Common/foundation/ProLogger.h"
#include "webmodule/CIDSThreadPool.h"
#include "webmodule/filter_parameters.h"
#include "webmodule/string_table.h"
#include "webmodule/throttled_lines.h"

bool ResolveClientAddress(CIDSThreadPool& pool, std::string& client,
                          const std::function<std::string()>& forwarded) {
  return ResolveClientAddressBy(
      [&pool](const char* address) { return pool.IsAddressInternal(address); }, client, forwarded);
}

void LogBlockedClient(UINT stringId, const std::string& client) {
  const char* format = LoadModuleString(stringId);
  if (format == nullptr) return;
  char line[1024];
  // The table's texts are ours; the client's address is only ever an argument.
  std::snprintf(line, sizeof line, format, client.c_str(), "/404_Object_Not_Found");
  // The finished line is passed as an argument, so a percent sign in it is not read as a
  // conversion.
  LogThrottled(ThrottledLine::kBlockedClient, ProLogger::eInformation, "%s", line);
}

bool IsHttpsOn(const std::string& https) {
  return https.size() == 2 && (https[0] == 'o' || https[0] == 'O') &&
         (https[1] == 'n' || https[1] == 'N');
}
