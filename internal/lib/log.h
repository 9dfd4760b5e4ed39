// The process-wide logger. Every entry goes to standard error in one write:
// the local date and time as "YYYY/MM/DD HH:MM:SS ", then the message, then a
// line feed unless the message already ends in one. A message of several lines
// stays one entry; only its first line carries the date and time.
//
// Messages are built with Format, whose "%v" placeholders take texts
// unchanged. Fatal writes its entry whole and then ends the process at once
// with exit status 1: no destructor, atexit handler or later step runs.
#ifndef INTERNAL_LIB_LOG_H_
#define INTERNAL_LIB_LOG_H_

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lib {

// Replaces each "%v" of format, in order, by the next argument. Placeholders
// without an argument stay as written; extra arguments are dropped.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);

// The entry Log would write for message at time t (local time zone).
std::string LogEntry(std::string_view message, std::time_t t);

void Log(std::string_view message);

[[noreturn]] void Fatal(std::string_view message);

}  // namespace lib

#endif  // INTERNAL_LIB_LOG_H_
