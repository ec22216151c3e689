/*
 * Turns one log record into text, either tab-separated console parts or a single JSON object.
 * Encode picks the form, and both forms share AppendFields, so fields are JSON members even on the
 * console. Strings that need quoting go through AppendJSONString, which relies on Utf8Len to tell
 * valid characters from stray bytes.
 */
#include "platform/log/encoder.h"

#include <cmath>
#include <ctime>

#include "platform/strings/strings.h"

namespace kuvra::platform::log {
namespace {

std::string_view CapitalName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  return "LEVEL(?)";
}

int ColorCode(Level level) {
  switch (level) {
    case Level::kDebug: return 35;  // magenta
    case Level::kInfo: return 34;   // blue
    case Level::kWarn: return 33;   // yellow
    default: return 31;             // red
  }
}

// The color codes are part of the text, so in JSON the escape byte comes out escaped inside "L".
std::string LevelText(const Record& r) {
  if (!r.color) return std::string(CapitalName(r.level));
  return fmt::format("\x1b[{}m{}\x1b[0m", ColorCode(r.level), CapitalName(r.level));
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  uint32_t min;
  uint32_t cp;
  if (c < 0x80) return 1;
  // The lead byte gives the length and the top bits of the code point; min is the smallest value
  // that needs this length.
  if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of s is invalid, and this check keeps b(i + k) in range.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: for E2 82 AC, cp goes 2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past the Unicode range and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The kind must match the type held in value, or std::get throws.
void AppendFieldValue(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::kString:
      AppendJSONString(out, std::get<std::string>(f.value));
      break;
    case Field::Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", std::get<int64_t>(f.value));
      break;
    case Field::Kind::kUint:
      fmt::format_to(std::back_inserter(out), "{}", std::get<uint64_t>(f.value));
      break;
    case Field::Kind::kBool:
      out += std::get<bool>(f.value) ? "true" : "false";
      break;
    case Field::Kind::kFloat: {
      double d = std::get<double>(f.value);
      // JSON has no number for these, so they are written as strings.
      if (std::isnan(d)) out += "\"NaN\"";
      else if (std::isinf(d)) out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
      else fmt::format_to(std::back_inserter(out), "{}", d);
      break;
    }
    case Field::Kind::kDuration:
      AppendJSONString(out, FormatDuration(std::get<std::chrono::nanoseconds>(f.value)));
      break;
  }
}

// Appends the fields as members of a JSON object; first tells whether a
// separator is needed before the first one.
void AppendFields(std::string& out, const Record& r, bool spaced, bool first) {
  // Captures first by reference, so the separator state carries over from the logger's fields to
  // the call's.
  auto one = [&](const Field& f) {
    if (!first) out += spaced ? ", " : ",";
    first = false;
    AppendJSONString(out, f.key);
    out += spaced ? ": " : ":";
    AppendFieldValue(out, f);
  };
  // Logger fields come before call fields and keys are not compared, so a key used in both appears
  // twice.
  if (r.logger_fields) {
    for (const Field& f : *r.logger_fields) one(f);
  }
  for (size_t i = 0; i < r.n_call_fields; i++) one(*r.call_fields[i]);
}

bool HasFields(const Record& r) {
  return r.n_call_fields > 0 || (r.logger_fields && !r.logger_fields->empty());
}

// Console parts are raw text; line breaks inside them would forge records,
// so they are written escaped.
void AppendConsoleText(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
}

std::string EncodeConsole(const Record& r) {
  std::string out;
  out.reserve(128);
  // Adds no tab at the start, so a record without time begins with its level.
  auto sep = [&] {
    if (!out.empty()) out += '\t';
  };
  if (r.has_time) out += FormatTime(r.time);
  sep();
  out += LevelText(r);
  if (!r.name.empty()) {
    sep();
    AppendConsoleText(out, r.name);
  }
  if (!r.caller.empty()) {
    sep();
    out += r.caller;
  }
  sep();
  AppendConsoleText(out, r.message);
  if (HasFields(r)) {
    out += "\t{";
    AppendFields(out, r, /*spaced=*/true, /*first=*/true);
    out += '}';
  }
  // The stack is written unescaped and keeps its line breaks; a JSON record holds it as one string
  // under "S".
  if (!r.stack.empty()) {
    out += '\n';
    out += r.stack;
  }
  out += '\n';
  return out;
}

std::string EncodeJSON(const Record& r) {
  std::string out;
  out.reserve(128);
  out += "{\"L\":";
  AppendJSONString(out, LevelText(r));
  if (r.has_time) {
    out += ",\"T\":";
    AppendJSONString(out, FormatTime(r.time));
  }
  if (!r.name.empty()) {
    out += ",\"N\":";
    AppendJSONString(out, r.name);
  }
  if (!r.caller.empty()) {
    out += ",\"C\":";
    AppendJSONString(out, r.caller);
  }
  out += ",\"M\":";
  AppendJSONString(out, r.message);
  // "L" and "M" are already written, so the first field needs a comma too:
  // {"L":"INFO","M":"hi","k":1}.
  AppendFields(out, r, /*spaced=*/false, /*first=*/false);
  if (!r.stack.empty()) {
    out += ",\"S\":";
    AppendJSONString(out, r.stack);
  }
  out += "}\n";
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = Utf8Len(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD
        // Moves on by one byte only, so that a valid character right after a bad byte survives: C3
        // 28 gives U+FFFD and "(".
        i++;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          strings::AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds toward zero, which is up for times before 1970. At -0.25 s it gives 0, so one
  // second is taken off and millis becomes 750 instead of -250.
  if (secs > t) secs -= seconds(1);
  auto millis = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Offset in minutes. The sign is split off so that / and % work on a positive number: -12600 s
  // gives -210, printed as "-0330".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, sign,
                     off / 60, off % 60);
}

std::string Encode(Encoding enc, const Record& r) {
  return enc == Encoding::kJSON ? EncodeJSON(r) : EncodeConsole(r);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  bool neg = v < 0;
  // Magnitude as unsigned so that the most negative value is representable.
  uint64_t u = neg ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  std::string out = neg ? "-" : "";
  // Padding keeps the place value: frac(50, 3) makes "050" and returns ".05".
  auto frac = [](uint64_t x, int digits) {
    // x < 10^digits; trailing zeros trimmed, "" when x is 0.
    std::string s = fmt::format("{:0{}}", x, digits);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? s : "." + s;
  };
  if (u == 0) return "0s";
  // Below one second a single unit is used, with a fraction where needed: 1500 gives "1.5µs".
  if (u < 1000) return out + fmt::format("{}ns", u);
  if (u < 1000000) return out + fmt::format("{}{}\u00b5s", u / 1000, frac(u % 1000, 3));
  if (u < 1000000000) return out + fmt::format("{}{}ms", u / 1000000, frac(u % 1000000, 6));
  uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string s = fmt::format("{}{}s", u / 1000000000, frac(u % 1000000000, 9));
  // With hours the minutes are shown even when 0: one hour is "1h0m0s". 90.5 s has no hours and
  // becomes "1m30.5s".
  if (h > 0) return out + fmt::format("{}h{}m{}", h, m, s);
  if (m > 0) return out + fmt::format("{}m{}", m, s);
  return out + s;
}

}  // namespace kuvra::platform::log
