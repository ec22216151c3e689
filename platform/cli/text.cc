/*
 * Turns option text into typed values and back, with error messages that quote the offending
 * input. ParseInt and ParseUint strip a sign, let ParseMagnitude read the base prefix and digits,
 * then apply their own limits. Quote walks text through DecodeRune and IsPrintRune, and the
 * parsers pass their input through it when they report an error. FormatFloat rebuilds plain
 * decimal text from the digits and exponent of std::to_chars, and ParseDuration sums number and
 * unit pairs in 128-bit arithmetic.
 */
#include "platform/cli/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace kuvra::platform::cli {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// length 0 for an invalid sequence.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = 0;
  uint32_t r = 0, min = 0;
  if ((b & 0xE0) == 0xC0) { n = 2; r = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; r = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; r = b & 0x07; min = 0x10000; }
  else return {0, 0};
  // A sequence cut off by the end of the text is invalid, and this check keeps s[i + k] below in
  // bounds.
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (c & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values
  // above U+10FFFF are not valid UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

// Spaces other than U+0020 (Zs, Zl, Zp) and format characters (Cf): not
// printable, so they are escaped like controls.
constexpr std::pair<uint32_t, uint32_t> kNotPrint[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsPrintRune(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  for (const auto& [lo, hi] : kNotPrint) {
    if (r >= lo && r <= hi) return false;
  }
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // private use planes 15 and 16
  // Matches the last two code points of each plane; for example, 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

errs::Error SyntaxError(std::string_view s) {
  return errs::Errorf("parsing {}: invalid syntax", Quote(s));
}
errs::Error RangeError(std::string_view s) {
  return errs::Errorf("parsing {}: value out of range", Quote(s));
}

// Reads digits of s in the base given by its prefix; false when malformed.
// Sets overflow when the magnitude exceeds uint64.
bool ParseMagnitude(std::string_view s, uint64_t& out, bool& overflow) {
  int base = 10;
  // A lone "0" stays decimal; with more text after it, a bare leading 0 means octal, so "010" is 8
  // and "08" is malformed.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') { base = 16; s.remove_prefix(2); }
    else if (p == 'o' || p == 'O') { base = 8; s.remove_prefix(2); }
    else if (p == 'b' || p == 'B') { base = 2; s.remove_prefix(2); }
    else { base = 8; s.remove_prefix(1); }
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    // Tests before multiplying that v * base + d still fits. The loop goes on after an overflow,
    // with v wrapped and useless, so that a bad digit further on is still reported as malformed
    // rather than out of range.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    v = v * base + d;
  }
  out = v;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // An undecodable byte is escaped alone and decoding resumes at the next byte, so valid text
    // after it is kept.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(r)) out.append(s.substr(i, n));
        else if (r < 0x80) out += fmt::format("\\x{:02x}", r);
        else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
        else out += fmt::format("\\U{:08x}", r);
    }
    i += n;
  }
  out += '"';
  return out;
}

errs::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return SyntaxError(s);
}

errs::Result<int64_t> ParseInt(std::string_view s, int64_t min, int64_t max) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t mag = 0;
  bool overflow = false;
  if (!ParseMagnitude(body, mag, overflow)) return SyntaxError(s);
  if (overflow) return RangeError(s);
  if (neg) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return RangeError(s);
    // The magnitude of INT64_MIN, 2^63, has no positive int64_t to negate, so it is mapped
    // directly.
    int64_t v = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
    if (v < min || v > max) return RangeError(s);
    return v;
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return RangeError(s);
  auto v = static_cast<int64_t>(mag);
  if (v < min || v > max) return RangeError(s);
  return v;
}

errs::Result<uint64_t> ParseUint(std::string_view s, uint64_t max) {
  std::string_view body = s;
  // Only '+' is stripped; '-' reaches ParseMagnitude and fails as a syntax error, even for "-0".
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  uint64_t mag = 0;
  bool overflow = false;
  if (!ParseMagnitude(body, mag, overflow)) return SyntaxError(s);
  if (overflow || mag > max) return RangeError(s);
  return mag;
}

errs::Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty()) return SyntaxError(s);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The text must be consumed to the end, so "1.5x" fails. This comes before the range check
  // because an out-of-range number also leaves ptr after its last character, and junk behind it is
  // a syntax error.
  if (ptr != body.data() + body.size()) return SyntaxError(s);
  if (ec == std::errc::result_out_of_range) return RangeError(s);
  if (ec != std::errc()) return SyntaxError(s);
  return v;
}

std::string FormatFloat(double v) {
  // Infinity and NaN have no exponent part, so they must leave before the search for 'e' below.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // The shortest digits that read back as v, as "d.ddde+XX".
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  // Skips the 'e' and a '+', which std::from_chars does not accept; a '-' is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The shortest digits that read back as the same double, in the exponent
  // form when the exponent is below -4 or at least 6, else in the plain
  // decimal form.
  if (exp < -4 || exp >= 6) return std::string(sci);
  std::string sign, digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') sign = "-";
    else if (c != '.') digits += c;
  }
  std::string out = sign;
  if (exp < 0) {
    // 0.00012 is "1.2e-04": exp is -4, so three zeros go between "0." and "12".
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // The integer part has exp + 1 digits. 100000 is "1e+05", so "1" is padded with five zeros;
    // 1.5 has exp 0 and splits into "1" and "5".
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

errs::Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return errs::Errorf("time: invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Compared after the sign is gone, so "-0" and "+0" also read without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  unsigned __int128 total = 0;
  // Negative durations reach one nanosecond further, to 2^63, the magnitude of INT64_MIN.
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (neg ? 1 : 0);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    unsigned __int128 whole = 0;
    size_t i = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > limit) return invalid();
      i++;
      any = true;
    }
    // Fraction part.
    unsigned __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the eighteenth are read but dropped, which keeps frac * mult within 128
        // bits.
        if (scale < static_cast<unsigned __int128>(1e18)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        i++;
        any = true;
      }
    }
    if (!any) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return errs::Errorf("time: missing unit in duration {}", Quote(orig));
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return errs::Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    unsigned __int128 part = whole * mult;
    if (whole != 0 && part / mult != whole) return invalid();
    // "1.5h" adds 5 * 3600000000000 / 10, half an hour, to one whole hour. Fractions of a
    // nanosecond are cut off, not rounded.
    part += frac * mult / scale;
    total += part;
    if (total > limit) return invalid();
    s.remove_prefix(u);
  }
  if (neg) return Duration(total == limit ? INT64_MIN : -static_cast<int64_t>(total));
  return Duration(static_cast<int64_t>(total));
}

// The text comes from the log module, so ParseDuration has to keep reading whatever form that
// function writes.
std::string FormatDuration(Duration d) { return log::FormatDuration(d); }

}  // namespace kuvra::platform::cli
