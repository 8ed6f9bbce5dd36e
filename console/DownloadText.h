// Texts of the file-download dialog: the string table's "%1"/"%2" texts
// filled in, and the sizes, rates and times it shows.
#pragma once

#include <cstdint>
#include <string>

namespace console {

inline constexpr int IDS_DL_FILE_LINE = 166;
inline constexpr int IDS_DL_CONNECTED = 167;
inline constexpr int IDS_DL_RESOLVING = 168;
inline constexpr int IDS_DL_RESOLVED = 169;
inline constexpr int IDS_DL_CONNECTING = 170;
inline constexpr int IDS_DL_REDIRECTING = 171;
inline constexpr int IDS_DL_GETTING_INFO = 172;
inline constexpr int IDS_DL_ERROR_DOWNLOAD = 174;
inline constexpr int IDS_DL_ERROR_CONNECT = 175;
inline constexpr int IDS_DL_RATE_BYTES = 176;
inline constexpr int IDS_DL_RATE_KB = 177;
inline constexpr int IDS_DL_ERROR_OPEN_FILE = 179;
inline constexpr int IDS_DL_ABORTING = 180;
inline constexpr int IDS_DL_NO_RESPONSE = 181;
inline constexpr int IDS_DL_NO_HTTP_RESPONSE = 182;
inline constexpr int IDS_DL_ERROR_READ = 183;
inline constexpr int IDS_DL_CAPTION = 184;
inline constexpr int IDS_DL_RETRIEVING = 185;
inline constexpr int IDS_DL_OF = 186;
inline constexpr int IDS_DL_SECONDS = 187;
inline constexpr int IDS_DL_MINUTES = 188;
inline constexpr int IDS_DL_MINUTES_SECONDS = 189;
inline constexpr int IDS_DL_BYTES = 190;
inline constexpr int IDS_DL_KB = 191;
inline constexpr int IDS_DL_MB = 192;
inline constexpr int IDS_DL_TIME_LEFT = 193;

// The string of `id` with "%1" and "%2" replaced by the arguments.
std::string FormatString(int id, const std::string& first, const std::string& second = {});

// 1023 -> "1023 Bytes", 1024 -> "1.0 KB", 1048576 -> "1.00 MB".
std::string DownloadSizeText(std::uint64_t size);
// "59 sec", "1 min", "1 min 1 sec".
std::string DownloadTimeText(std::uint64_t seconds);
// The rate in bytes per millisecond: below 1 as bytes per second (the
// rate times 1024), else as kilobytes per second.
std::string DownloadRateText(double bytesPerMs);
// What the file line names: the part after the last "/", else after the
// last "\", the whole path when neither is there or it is shorter than 2.
std::string DownloadFileName(const std::string& objectPath);

}  // namespace console
