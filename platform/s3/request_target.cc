/*
 * Turns the raw text of a request into checked values: ParseTarget splits and decodes path and
 * query, ParseRange resolves a Range header against an object size, and the rest checks names and
 * converts base64url. The functions keep no state between calls and report bad input through their
 * return value. ParseTarget decodes before it validates, so the length and UTF-8 checks see
 * decoded bytes, not escapes.
 */
#include "platform/s3/request_target.h"

#include <charconv>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/auth/digest.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

// Names compare exactly, case included, and the first of several equal names wins. The pointer
// leads into query, so it holds only while query is unchanged.
const std::string* Target::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which would otherwise read past the end for a sequence cut
    // short.
    if (i + len > s.size()) return false;
    for (size_t j = 1; j < len; ++j) {
      unsigned char d = static_cast<unsigned char>(s[i + j]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode limit. For example C0 AF
    // decodes to 0x2F, below 0x80, so "/" has no second spelling.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Result<Target> ParseTarget(std::string_view raw_path, std::string_view raw_query) {
  // An absolute-form target ("http://host/path") keeps only its path.
  if (raw_path.starts_with("http://") || raw_path.starts_with("https://")) {
    auto scheme_end = raw_path.find("//") + 2;
    auto slash = raw_path.find('/', scheme_end);
    raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
  }
  if (raw_path.empty() || raw_path[0] != '/') return apierror::Make(apierror::kInvalidURI);
  auto path = strings::PercentDecode(raw_path.substr(1), false);
  if (!path) return apierror::Make(apierror::kInvalidURI);
  Target t;
  // The split follows decoding, so an escaped slash separates too: "/a%2Fb" gives bucket "a" and
  // key "b". Later slashes stay in the key.
  auto slash = path->find('/');
  if (slash == std::string::npos) {
    t.bucket = *path;
  } else {
    t.bucket = path->substr(0, slash);
    t.key = path->substr(slash + 1);
  }
  // "/" leaves both parts empty and passes as the service; "//x" has a key without a bucket and
  // fails.
  if (t.bucket.empty() && !t.key.empty()) return apierror::Make(apierror::kInvalidURI);
  if (!IsValidUtf8(t.key) || !IsValidUtf8(t.bucket)) return apierror::Make(apierror::kInvalidURI);
  if (t.key.size() > kMaxKeyLength) return apierror::Make(apierror::kKeyTooLongError);
  size_t pos = 0;
  while (pos <= raw_query.size() && !raw_query.empty()) {
    size_t amp = raw_query.find('&', pos);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Without "=" eq is npos, so the whole pair becomes the name and the value is empty. Only
      // the first "=" splits; later ones belong to the value.
      auto name = strings::PercentDecode(pair.substr(0, eq), true);
      auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                : strings::PercentDecode(pair.substr(eq + 1), true);
      if (!name || !value) return apierror::Make(apierror::kInvalidURI);
      t.query.emplace_back(std::move(*name), std::move(*value));
      if (t.query.size() > 256) return apierror::Make(apierror::kInvalidURI);
    }
    pos = amp + 1;
  }
  return t;
}

namespace {

// A byte position of a Range header: decimal digits, up to 2^63-1. A header
// with a larger number is ignored, as one that does not parse.
bool ParsePosition(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Without the blanks and tabs around it (the optional white space of HTTP
// header values).
std::string_view Trim(std::string_view s) {
  return strings::TrimIf(s, [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

// Writes out only when it returns kRange.
RangeCheck ParseRange(std::string_view header, int64_t size, ByteRange* out) {
  header = Trim(header);
  if (!header.starts_with("bytes=")) return RangeCheck::kNone;
  std::string_view spec = Trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeCheck::kNone;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeCheck::kNone;
  std::string_view a = Trim(spec.substr(0, dash));
  std::string_view b = Trim(spec.substr(dash + 1));
  int64_t first = 0, last = 0;
  if (a.empty()) {  // suffix: the last n bytes
    int64_t n;
    if (!ParsePosition(b, &n)) return RangeCheck::kNone;
    if (n == 0 || size == 0) return RangeCheck::kUnsatisfiable;
    if (n > size) n = size;
    out->first = size - n;
    out->length = n;
    return RangeCheck::kRange;
  }
  if (!ParsePosition(a, &first)) return RangeCheck::kNone;
  if (b.empty()) {
    last = size - 1;
  } else {
    if (!ParsePosition(b, &last)) return RangeCheck::kNone;
    // Compared before last is clamped: with size 10, "bytes=20-30" must reach the unsatisfiable
    // check, but clamping first would make it look reversed and ignored.
    if (last < first) return RangeCheck::kNone;
    if (last >= size) last = size - 1;
  }
  // For size 10, "bytes=2-50" has last clamped to 9 and yields length 8, while "bytes=10-" stops
  // here. An empty object always stops here too, before its last of -1 is used.
  if (first >= size) return RangeCheck::kUnsatisfiable;
  out->first = first;
  out->length = last - first + 1;
  return RangeCheck::kRange;
}

bool IsValidBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  bool all_digits_dots = true;
  int dots = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!alnum(c) && c != '.' && c != '-') return false;
    // Looking back one character refuses ".." and "-."; the next line refuses ".-". A double
    // hyphen passes.
    if (c == '.' && i > 0 && (name[i - 1] == '.' || name[i - 1] == '-')) return false;
    if (c == '-' && i > 0 && name[i - 1] == '.') return false;
    if (c == '.') ++dots;
    if (!(c == '.' || (c >= '0' && c <= '9'))) all_digits_dots = false;
  }
  return !(all_digits_dots && dots == 3);
}

std::string Base64UrlEncode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, with zero bits filling the last:
  // "A" (0x41) becomes "QQ".
  if (i + 1 == data.size()) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // acc is never cleared: old bits shift out at the top, and only the lowest bits count as
    // pending.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "QQ" leaves four zero bits and decodes to "A"; "QR" leaves 0001 and is refused, so each byte
  // string has just one accepted text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // not canonical
  return out;
}

}  // namespace kuvra::platform::s3
