// Address helpers of the log import and the tray application.
#pragma once

#include <string>

// The IPv4 addresses of a host as numeric texts joined by ";" ("10.0.0.1;
// 10.0.0.2" without the blank), in the resolver's order; empty when the host
// is empty or cannot be resolved.
std::string getHostAddresses(const char* hostName);

// The next token of a ";"-separated list from position, moving position past
// it. Empty tokens (";;", a leading ";") are skipped. After the last token
// the position is -1; a negative position gives an empty text and stays.
// Typical loop: for (int pos = 0; pos >= 0;) { t = getNextToken(list, pos); }
std::string getNextToken(const std::string& list, int& position);
