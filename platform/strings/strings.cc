/*
 * Byte-level text helpers: hex, percent encoding, ASCII case and XML escaping. The encoders build
 * on AppendHexByte and the decoders on HexDigitValue, so both forms share one idea of a hex digit.
 * Decoders return nullopt at the first bad character and never a partial result. Bytes are cast to
 * unsigned char before they are shifted or compared, because a plain char may be negative from
 * 0x80 up.
 */
#include "platform/strings/strings.h"

#include <algorithm>
#include <cstdio>

namespace kuvra::platform::strings {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

// The high four bits pick the first digit and the low four the second: 0x2f gives "2f", or "2F" in
// upper case.
void AppendHexByte(std::string& out, unsigned char byte, HexCase hex_case) {
  const char* digits = hex_case == HexCase::kUpper ? kUpperDigits : kLowerDigits;
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

std::string HexEncode(std::string_view raw, HexCase hex_case) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) AppendHexByte(out, static_cast<unsigned char>(c), hex_case);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHex(std::string_view s, size_t n) {
  // The length is compared first; with n equal to 0 an empty s passes.
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return HexDigitValue(c) >= 0; });
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "1f" hi is 1 and lo is 15, so 1 << 4 | 15 gives 0x1f. Empty input skips the loop and
    // yields an empty string.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string PercentEncode(std::string_view s, bool keep_slash) {
  std::string out;
  // Room for some escapes; each one turns a byte into three, so a heavily escaped text still grows
  // the buffer.
  out.reserve(s.size() + s.size() / 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      AppendHexByte(out, c, HexCase::kUpper);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2 and fails at i = 0, while "%41" has size 3
      // and gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Steps over the digits, with the loop adding the last step. Output is not scanned again, so
      // "%2541" becomes "%41" and not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

void AsciiLowerInPlace(std::string& s) {
  for (char& c : s) c = AsciiToLower(c);
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToUpper(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since this form of std::equal reads as many bytes from b as
  // a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiToLower(x) == AsciiToLower(y); });
}

// Copies unescaped runs in one piece: start marks the first byte not yet written. For "a<b" the
// "<" flushes "a", adds "&lt;" and moves start to 2, and the tail "b" follows after the loop. The
// text must not point into out, which may reallocate while growing.
void AppendXmlEscaped(std::string& out, std::string_view text, XmlControl control) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const char* rep = nullptr;
    // The longest reference, "&#x7F;", takes 7 bytes with its terminator.
    char buf[8];
    switch (c) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      default:
        if (control == XmlControl::kCharRef && (c < 0x20 || c == 0x7f)) {
          std::snprintf(buf, sizeof buf, "&#x%X;", c);
          rep = buf;
        } else if (control == XmlControl::kSpace && c < 0x20 && c != '\t' && c != '\n') {
          rep = " ";
        }
    }
    if (rep) {
      out.append(text.substr(start, i - start));
      out.append(rep);
      start = i + 1;
    }
  }
  // Writes what follows the last escape; when the text ends in one, start equals the size and
  // nothing is added.
  out.append(text.substr(start));
}

std::string XmlEscape(std::string_view text, XmlControl control) {
  std::string out;
  out.reserve(text.size());
  AppendXmlEscaped(out, text, control);
  return out;
}

}  // namespace kuvra::platform::strings
