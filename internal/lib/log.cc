#include "internal/lib/log.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "internal/lib/sys.h"

namespace lib {

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 64);
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'v' && arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

std::string LogEntry(std::string_view message, std::time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char prefix[64];
  int n = snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string entry;
  entry.reserve(static_cast<size_t>(n) + message.size() + 1);
  entry.append(prefix, static_cast<size_t>(n)).append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  return entry;
}

void Log(std::string_view message) {
  // A failed write to standard error has nowhere to be reported.
  (void)WriteAll(STDERR_FILENO, LogEntry(message, std::time(nullptr)));
}

void Fatal(std::string_view message) {
  Log(message);
  _exit(1);
}

}  // namespace lib
