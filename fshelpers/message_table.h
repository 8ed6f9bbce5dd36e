// Message table 1 of the helper server: the texts the service's event-log
// entries use (the helper server is the message file of the service's event
// source), and the insert formatter that fills them.
//
//   0     "%1\r\n"              any text
//   1     "Intrusion Alert\r\n" the category name
//   1001  the intrusion event: "Time: %1Target IP: %2Source IP: %3Operation:
//         %4Target: %5Parameters: %6BlockingType: %7\r\n" (the inserts follow
//         the labels without separator)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fshelpers {

struct MessageEntry {
  std::uint32_t id;
  std::string_view text;
};

inline constexpr MessageEntry kMessageTable[] = {
    {0, "%1\r\n"},
    {1, "Intrusion Alert\r\n"},
    {1001,
     "Time: %1Target IP: %2Source IP: %3Operation: %4Target: %5Parameters: %6BlockingType: "
     "%7\r\n"},
};

// The text of a message id, when the table has it.
std::optional<std::string_view> MessageText(std::uint32_t id);

// Fills a message text: "%1" .. "%99" (one or two digits) become the insert
// of that number ("" past the inserts given), "%%" a "%", and "%0" ends the
// text there. Inserts are copied as they are and never read as formats.
// Any other "%" stays as it is.
std::string FormatMessageInserts(std::string_view text, std::span<const std::string> inserts);

}  // namespace fshelpers
