// log.h -- the log: one line on standard error per event (log_lines.cpp).
#pragma once

#include <string>
#include <string_view>

// One log line on standard error, with the local date and time in front.
void logLine(std::string_view text);
std::string errnoText(int e);  // the system's text for an errno value
// Outside text made safe for a line: controls (CR, LF and the rest), line separators
// and direction overrides escaped, invalid UTF-8 bytes as \xNN, cut after 80 characters.
std::string logText(std::string_view s);
