/*
 * Keeps the table of identity versions and decides whether a version number is permitted by a
 * textual list such as "0,2-4", "latest" or "*". The list is split at commas, and each item is
 * parsed as a number or a range and compared by its low 8 bits. An empty Error means the version
 * is allowed; malformed items and a missing match come back as ErrVersion errors.
 */
#include "pkg/kuvra/id_version.h"

#include <charconv>
#include <map>
#include <vector>

namespace kuvra {
namespace {

// The table of known versions, built on first use and read-only afterwards.
const std::map<IDVersionNumber, IDVersion>& IDVersions() {
  static const std::map<IDVersionNumber, IDVersion> table = {
      {kV0, IDVersion{kV0, [] { return pkcrypto::GeneratePrivateKey(); }}},
  };
  return table;
}

// Empty parts are kept, so "a,,b" gives three parts and an empty string gives one. The views point
// into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A signed decimal integer: an optional sign, then digits only.
Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return errs::Errorf("parsing \"{}\": invalid syntax", s);
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (end != digits.data() + digits.size() && ec != std::errc::result_out_of_range)
    return errs::Errorf("parsing \"{}\": invalid syntax", s);
  // After an overflow, from_chars stops behind the digits it matched. Checking the rest makes a
  // long number followed by a letter a syntax error and not a range error.
  for (const char* p = end; p != digits.data() + digits.size(); ++p)
    if (*p < '0' || *p > '9') return errs::Errorf("parsing \"{}\": invalid syntax", s);
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0))
    return errs::Errorf("parsing \"{}\": value out of range", s);
  // The magnitude 2^63 is valid only with a minus sign and does not fit in int64_t, so it cannot
  // be negated like the others.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Whether some integer of [lo, hi] has number as its low 8 bits.
bool RangeMatches(int64_t lo, int64_t hi, IDVersionNumber number) {
  if (lo > hi) return false;
  // Unsigned subtraction gives the right distance even when hi - lo would overflow int64_t. A span
  // of 255 covers 256 consecutive integers and so every low byte.
  uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (span >= 255) return true;
  // Distance from lo up to the next integer with that low byte, modulo 256. For 250 to 260 and
  // number 2 it is 8, within the span of 10, since 258 ends in 2.
  auto offset = static_cast<uint8_t>(number - static_cast<uint8_t>(lo));
  return offset <= span;
}

}  // namespace

bool IsRegisteredIDVersion(IDVersionNumber number) { return IDVersions().contains(number); }

Result<IDVersion> GetIDVersion(IDVersionNumber number) {
  const auto& table = IDVersions();
  auto it = table.find(number);
  if (it == table.end()) return ErrVersion.New("unknown version");
  return it->second;
}

IDVersion LatestIDVersion() {
  const auto& table = IDVersions();
  // Relies on version numbers running from 0 without gaps, so that size - 1 is the highest key;
  // with a gap, at could throw.
  return table.at(static_cast<IDVersionNumber>(table.size() - 1));
}

Error IDVersionInVersions(IDVersionNumber number, std::string_view allowed) {
  if (allowed.empty()) return ErrVersion.New("no allowed peer identity versions specified");
  if (allowed == "*") return {};
  auto not_in = [&] { return ErrVersion.Newf("version {} not in versions {}", number, allowed); };
  if (allowed == "latest") {
    if (number == LatestIDVersion().number) return {};
    return not_in();
  }
  // Items are tried from left to right and the first match returns, so later items are not parsed.
  // A "-" always marks a range: "1-2-3" is malformed, and "-1" fails on its empty lower bound.
  for (std::string_view item : Split(allowed, ',')) {
    if (item.find('-') != std::string_view::npos) {
      auto bounds = Split(item, '-');
      if (bounds.size() != 2) return ErrVersion.Newf("malformed PeerIDVersions string: {}", allowed);
      auto lo = ParseInt(bounds[0]);
      if (!lo) return ErrVersion.Wrap(lo.error());
      auto hi = ParseInt(bounds[1]);
      if (!hi) return ErrVersion.Wrap(hi.error());
      if (RangeMatches(*lo, *hi, number)) return {};
      continue;
    }
    auto v = ParseInt(item);
    if (!v) return ErrVersion.Wrap(v.error());
    if (static_cast<uint8_t>(*v) == number) return {};
  }
  return not_in();
}

}  // namespace kuvra
