// Small text utilities written once for the whole tree: hex, percent
// encoding in the forms S3 and URIs use, ASCII case, trimming and XML
// escaping. They work on bytes (no locale, no UTF-8 awareness beyond
// passing bytes >= 0x80 through) and are pure functions, safe for
// concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kuvra::platform::strings {

// --- hex ---

enum class HexCase { kLower, kUpper };

// Two hex digits per byte of raw ("\x01\xab" -> "01ab").
std::string HexEncode(std::string_view raw, HexCase hex_case = HexCase::kLower);
// Appends the two hex digits of one byte.
void AppendHexByte(std::string& out, unsigned char byte, HexCase hex_case = HexCase::kLower);
// The value of one hex digit (either case), or -1 when c is not one.
int HexDigitValue(char c);
// Whether s is exactly n hex digits (either case).
bool IsHex(std::string_view s, size_t n);
// The bytes of an even-length hex text (either case); nullopt on an odd
// length or a character that is not a hex digit.
std::optional<std::string> HexDecode(std::string_view hex);

// --- percent encoding ---

// Whether c is an RFC 3986 unreserved character (A-Z a-z 0-9 - . _ ~).
bool IsUnreserved(unsigned char c);
// Percent-encodes every byte but the unreserved ones (and '/' when
// keep_slash) as "%XX" with upper-case hex: the URI encoding S3 signs and
// the form of keys in URLs.
std::string PercentEncode(std::string_view s, bool keep_slash);
// Decodes "%XX" escapes (either case of hex); with plus_is_space a '+'
// becomes ' ' (the form of query strings), else it stays. nullopt on a
// malformed escape ('%' not followed by two hex digits).
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

// --- ASCII case ---

constexpr char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
// s with A-Z turned into a-z; every other byte unchanged.
std::string AsciiLower(std::string_view s);
// Turns A-Z in s into a-z.
void AsciiLowerInPlace(std::string& s);
// s with a-z turned into A-Z; every other byte unchanged.
std::string AsciiUpper(std::string_view s);
// Whether a and b are equal when A-Z and a-z count as the same.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// --- trimming ---

// ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// s without the leading and trailing characters for which is_space holds.
template <typename Pred>
constexpr std::string_view TrimIf(std::string_view s, Pred is_space) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
// s without leading and trailing ASCII white space.
constexpr std::string_view TrimSpace(std::string_view s) { return TrimIf(s, IsAsciiSpace); }

// --- XML ---

// What becomes of the control characters that XML 1.0 text cannot hold.
enum class XmlControl {
  // Every byte below 0x20 (tab and line feed too) and 0x7f as "&#xN;" with
  // upper-case hex, as S3 services write such bytes in keys.
  kCharRef,
  // Bytes below 0x20 but tab and line feed as a blank, for documents that
  // must stay well-formed XML 1.0 (0x7f is kept).
  kSpace,
};
// Appends text with & < > " ' escaped as entities, control characters as
// control says; every other byte unchanged.
void AppendXmlEscaped(std::string& out, std::string_view text, XmlControl control = XmlControl::kCharRef);
std::string XmlEscape(std::string_view text, XmlControl control = XmlControl::kCharRef);

}  // namespace kuvra::platform::strings
