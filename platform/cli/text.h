// Text forms shared by the option library and its users: quoting of text
// with backslash escapes, and the parsers for the plain option types (bools, integers with
// base prefixes, floats) and for durations in the "1h2m3.5s" form.
//
// Every parser returns an error naming the input when the text does not
// read; nothing here aborts. Thread-safe (pure functions).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/result.h"

namespace kuvra::platform::cli {

using Duration = std::chrono::nanoseconds;

// The text in double quotes with '"' and '\' escaped by a backslash, control
// and other non-printable characters as \a \b \f \n \r \t \v, \xNN (bytes that
// are not valid UTF-8), \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False"; anything else is an error.
errs::Result<bool> ParseBool(std::string_view s);
// Signed integer with an optional sign and base prefix (0x/0X hexadecimal,
// 0o/0O or a leading 0 octal, 0b/0B binary, else decimal) within [min, max].
errs::Result<int64_t> ParseInt(std::string_view s, int64_t min = INT64_MIN,
                               int64_t max = INT64_MAX);
// Unsigned integer with a base prefix as above, at most max.
errs::Result<uint64_t> ParseUint(std::string_view s, uint64_t max = UINT64_MAX);
// Decimal floating-point text (also "inf", "nan").
errs::Result<double> ParseFloat(std::string_view s);
// Shortest decimal text that reads back as the same double.
std::string FormatFloat(double v);

// A duration such as "300ms", "-1.5h" or "2h45m"; units ns, us (or µs),
// ms, s, m, h; "0" alone needs no unit.
errs::Result<Duration> ParseDuration(std::string_view s);
// The duration as "72h3m0.5s", "1m0s", "300ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace kuvra::platform::cli
