/*
 * Turns numbers and paths into the texts of the download dialog. The size, time and rate functions
 * pick a unit by threshold, format the number and let FormatString put it into a string-table
 * text.
 */
#include "console/DownloadText.h"

#include <cstdio>

#include "console/resources.h"

namespace console {
namespace {

// The format must take exactly one double; output past 63 characters is cut.
std::string Printf(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

// Works in one pass over the template, so a "%1" inside an argument is not replaced again. Any
// other "%" is copied as it stands.
std::string FormatString(int id, const std::string& first, const std::string& second) {
  const std::string text = LoadString8(id);
  std::string out;
  out.reserve(text.size() + first.size() + second.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
      out += text[i + 1] == '1' ? first : second;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string DownloadSizeText(std::uint64_t size) {
  if (size < 1024) return FormatString(IDS_DL_BYTES, std::to_string(size));
  // 1048575 still counts as KB and shows as 1024.0.
  if (size > 0xFFFFF)
    return FormatString(IDS_DL_MB, Printf("%0.2f", static_cast<double>(size) / 1048576.0));
  return FormatString(IDS_DL_KB, Printf("%0.1f", static_cast<double>(size) / 1024.0));
}

// There is no hour step: 3600 gives 60 minutes.
std::string DownloadTimeText(std::uint64_t seconds) {
  if (seconds < 60) return FormatString(IDS_DL_SECONDS, std::to_string(seconds));
  const std::uint64_t minutes = seconds / 60;
  const std::uint64_t rest = seconds % 60;
  if (rest != 0)
    return FormatString(IDS_DL_MINUTES_SECONDS, std::to_string(minutes), std::to_string(rest));
  return FormatString(IDS_DL_MINUTES, std::to_string(minutes));
}

std::string DownloadRateText(double bytesPerMs) {
  if (bytesPerMs < 1) return FormatString(IDS_DL_RATE_BYTES, Printf("%0.0f", bytesPerMs * 1024));
  if (bytesPerMs < 10) return FormatString(IDS_DL_RATE_KB, Printf("%0.2f", bytesPerMs));
  return FormatString(IDS_DL_RATE_KB, Printf("%0.0f", bytesPerMs));
}

// A "/" wins over a later "\", and a path ending in "/" gives an empty name.
std::string DownloadFileName(const std::string& objectPath) {
  if (objectPath.size() < 2) return objectPath;
  std::size_t at = objectPath.rfind('/');
  if (at == std::string::npos) at = objectPath.rfind('\\');
  if (at == std::string::npos) return objectPath;
  return objectPath.substr(at + 1);
}

}  // namespace console
