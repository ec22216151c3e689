// Record encoders of the logger: the console and JSON forms of one record.
// Internal to platform/log; exposed for its tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace kuvra::platform::log {

enum class Encoding { kConsole, kJSON };

// Everything an encoder needs to know about one record. Fields come in two
// parts: those of the logger (With) and those of the call.
struct Record {
  Level level = Level::kInfo;
  bool has_time = true;
  std::chrono::system_clock::time_point time;
  std::string_view name;
  std::string_view caller;  // empty when not recorded
  std::string_view message;
  const std::vector<Field>* logger_fields = nullptr;
  const Field* const* call_fields = nullptr;
  size_t n_call_fields = 0;
  std::string_view stack;  // empty when not recorded
  bool color = false;
};

// The record as one line ending in "\n" (a console record with a stack puts
// the stack on the following lines).
std::string Encode(Encoding enc, const Record& r);

// "2006-01-02T15:04:05.000-0700" in local time.
std::string FormatTime(std::chrono::system_clock::time_point t);

// Appends s to out as a JSON string literal, quotes included. Control
// characters are escaped and invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace kuvra::platform::log
