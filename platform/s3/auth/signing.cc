/*
 * Turns the parts of a request into the exact bytes that Signature V4 and V2 sign, and derives the
 * V4 key and the chunk and trailer signatures. ParseQuery splits the query once, and its result
 * feeds both CanonicalQueryV4 and StringToSignV2. For V4 the canonical path, query and headers go
 * into CanonicalRequestV4, whose hash goes into StringToSignV4; the key from SigningKeyV4 then
 * signs chunks and trailers. The date functions convert between header text and time points.
 * Nothing here compares signatures or keeps state between calls, and a single differing byte in
 * any of these texts changes the signature.
 */
#include "platform/s3/auth/signing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "platform/s3/auth/digest.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3::auth {
namespace {

using strings::AsciiLower;
using strings::PercentDecode;
using strings::PercentEncode;

// White space as the SDKs split header values: the six ASCII white-space
// characters and the separators 0x1c-0x1f.
bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1f);
}

// Appends v with outer white space dropped and inner runs reduced to one space. A run is only
// remembered in gap and written before the next visible character, so a trailing run never reaches
// out: "  a \t b " gives "a b".
void AppendCollapsed(std::string& out, std::string_view v) {
  bool gap = false, any = false;
  for (char c : v) {
    if (Space(c)) {
      // Stays false until a visible character has been seen, which is what drops leading white
      // space. It tests this value alone, not out, because out already holds the header name and
      // earlier values.
      gap = any;
      continue;
    }
    if (gap) out.push_back(' ');
    out.push_back(c);
    gap = false;
    any = true;
  }
}

// Decoding first makes different spellings of the same bytes equal, so "a%2Fb" and "a/b" give one
// result. Text with a malformed escape is encoded as it stands, unlike in CanonicalPathV4, which
// returns it untouched.
std::string Normalised(std::string_view raw) {
  auto decoded = PercentDecode(raw);
  return PercentEncode(decoded ? std::string_view(*decoded) : raw, false);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of the year. For 2024-01-02,
  // y becomes 2023, era 5, yoe 23, doy 307 and doe 8707; 5 * 146097 + 8707 - 719468 = 19724 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at pos, with no sign or space allowed. out may hold a partial
// number after a failure, so callers use it only on true. The callers ask for 2 or 4 digits, which
// cannot overflow an int.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<TimePoint> FromFields(int y, int mo, int d, int h, int mi, int s) {
  // Clock time points hold nanoseconds: keep well inside their range.
  if (y < 1970 || y > 2200) return std::nullopt;
  // No lower bound is needed for h, mi and s, since Digits yields no negative numbers. Second 60
  // is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return TimePoint(std::chrono::seconds(days * 86400 + h * 3600 + mi * 60 + s));
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return strings::TrimIf(s, Space); }

// The raw fields are views into raw_query, so its buffer must outlive the result. Splitting comes
// before decoding, so an escaped "%26" or "%3D" stays inside its name or value. "a=1&&b&c=" gives
// a with "1", b without a value, and c with an empty one.
std::vector<QueryParam> ParseQuery(std::string_view raw_query) {
  std::vector<QueryParam> out;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    QueryParam p;
    // Only the first '=' separates, so "a=b=c" has the value "b=c".
    size_t eq = piece.find('=');
    p.raw_name = piece.substr(0, eq);
    if (eq != std::string_view::npos) {
      p.has_value = true;
      p.raw_value = piece.substr(eq + 1);
    }
    auto n = PercentDecode(p.raw_name);
    auto v = PercentDecode(p.raw_value);
    p.name = n ? std::move(*n) : std::string(p.raw_name);
    p.value = v ? std::move(*v) : std::string(p.raw_value);
    out.push_back(std::move(p));
  }
  return out;
}

// Compares the decoded name, case-sensitively. The pointer refers into params and is lost when
// that vector is changed or destroyed.
const QueryParam* FindParam(const std::vector<QueryParam>& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string CanonicalQueryV4(const std::vector<QueryParam>& params, bool normalise, std::string_view skip) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(params.size());
  for (const auto& p : params) {
    if (p.name == skip) continue;
    if (normalise) {
      pairs.emplace_back(Normalised(p.raw_name), Normalised(p.raw_value));
    } else {
      pairs.emplace_back(std::string(p.raw_name), std::string(p.raw_value));
    }
  }
  // Sorting follows the encoding because the order is that of the encoded bytes, which can differ
  // from the order of the decoded text.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += name;
    // Written even for a parameter sent without '=', so "acl" becomes "acl=". It also leaves out
    // non-empty after the first pair, which the '&' test above relies on.
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string CanonicalPathV4(std::string_view raw_path) {
  auto decoded = PercentDecode(raw_path);
  if (!decoded) return std::string(raw_path);
  std::string out = PercentEncode(*decoded, true);
  if (out.empty()) out = "/";
  return out;
}

// Keeps the order of signed_names, which must be lower-case like the names in req.headers to
// match. A signed name that the request lacks still gives a "name:" line with nothing after it.
std::string CanonicalHeadersV4(const RequestView& req, const std::vector<std::string>& signed_names) {
  std::string out;
  for (const auto& name : signed_names) {
    out += name;
    out.push_back(':');
    bool first = true;
    for (const auto& [n, v] : req.headers) {
      if (n != name) continue;
      if (!first) out.push_back(',');
      AppendCollapsed(out, v);
      first = false;
    }
    out.push_back('\n');
  }
  return out;
}

std::string CanonicalRequestV4(std::string_view method, std::string_view path, std::string_view query,
                               std::string_view headers, std::string_view signed_list,
                               std::string_view payload_hash) {
  std::string out;
  out.reserve(method.size() + path.size() + query.size() + headers.size() + signed_list.size() +
              payload_hash.size() + 8);
  out.append(method).append("\n");
  out.append(path).append("\n");
  out.append(query).append("\n");
  // The headers block already ends in a newline, so this one makes the empty line that the V4
  // format has between the headers and the signed list.
  out.append(headers).append("\n");
  out.append(signed_list).append("\n");
  out.append(payload_hash);
  return out;
}

std::string StringToSignV4(std::string_view amz_date, std::string_view scope, std::string_view canonical) {
  std::string out = "AWS4-HMAC-SHA256\n";
  out.append(amz_date).append("\n").append(scope).append("\n").append(strings::HexEncode(Sha256(canonical)));
  return out;
}

// Each raw 32-byte result is the key of the next HMAC, so the order of the steps is fixed. The
// date, region and service must be those of the scope being signed.
std::string SigningKeyV4(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view service) {
  std::string k = HmacSha256("AWS4" + std::string(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

// Chaining on prev_signature binds each chunk to its position: the first takes the request's
// signature, later ones the result of the call before. A reordered or dropped chunk therefore
// breaks the chain.
std::string ChunkSignatureV4(std::string_view signing_key, std::string_view amz_date, std::string_view scope,
                             std::string_view prev_signature, std::string_view chunk_sha256) {
  // hex(sha256("")), the hash of the chunk's (absent) headers.
  static constexpr std::string_view kEmptyHash =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string sts = "AWS4-HMAC-SHA256-PAYLOAD\n";
  sts.append(amz_date).append("\n").append(scope).append("\n").append(prev_signature).append("\n");
  sts.append(kEmptyHash).append("\n").append(strings::HexEncode(chunk_sha256));
  return strings::HexEncode(HmacSha256(signing_key, sts));
}

std::string TrailerSignatureV4(std::string_view signing_key, std::string_view amz_date, std::string_view scope,
                               std::string_view prev_signature, std::string_view canonical_trailers) {
  // Has no empty-hash line, unlike the chunk text; the hash of the trailers follows the previous
  // signature directly.
  std::string sts = "AWS4-HMAC-SHA256-TRAILER\n";
  sts.append(amz_date).append("\n").append(scope).append("\n").append(prev_signature).append("\n");
  sts.append(strings::HexEncode(Sha256(canonical_trailers)));
  return strings::HexEncode(HmacSha256(signing_key, sts));
}

bool IsV2SubResource(std::string_view name) {
  // The array size has to match the list: a larger one would add empty names, which would match a
  // parameter such as "=x". The comparison is case-sensitive.
  static constexpr std::array<std::string_view, 35> kNames = {
      "accelerate", "acl", "analytics", "cors", "defaultObjectAcl", "delete", "inventory", "lifecycle",
      "location", "logging", "metrics", "notification", "object-lock", "partNumber", "policy", "replication",
      "requestPayment", "response-cache-control", "response-content-disposition", "response-content-encoding",
      "response-content-language", "response-content-type", "response-expires", "restore", "select",
      "select-type", "storageClass", "tagging", "torrent", "uploadId", "uploads", "versionId", "versioning",
      "versions", "website"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::string StringToSignV2(const RequestView& req, const std::vector<QueryParam>& params,
                           std::string_view date_line, std::string_view resource_path, bool presigned) {
  // A header wins over a query parameter. A missing value gives an empty string but its line is
  // still written, because the fields are told apart by position.
  auto standard = [&](std::string_view name) -> std::string {
    if (const std::string* v = req.Find(name)) return std::string(TrimSpace(*v));
    if (presigned) {
      if (const QueryParam* p = FindParam(params, name)) return std::string(TrimSpace(p->value));
    }
    return "";
  };
  std::string out(req.method);
  out.push_back('\n');
  out += standard("content-md5");
  out.push_back('\n');
  out += standard("content-type");
  out.push_back('\n');
  out.append(date_line).push_back('\n');

  // x-amz-* headers (and, presigned, x-amz-* query parameters the headers
  // lack), lower-case names sorted, values trimmed and joined with ','.
  std::vector<std::pair<std::string, std::string>> amz;
  auto add = [&](std::string_view name, std::string_view value) {
    for (auto& [n, v] : amz) {
      if (n == name) {
        v.push_back(',');
        v.append(TrimSpace(value));
        return;
      }
    }
    amz.emplace_back(std::string(name), std::string(TrimSpace(value)));
  };
  for (const auto& [n, v] : req.headers) {
    if (n.starts_with("x-amz-")) add(n, v);
  }
  if (presigned) {
    for (const auto& p : params) {
      std::string lower = AsciiLower(p.name);
      if (!lower.starts_with("x-amz-")) continue;
      // amz also holds the parameters added by earlier rounds, so a name repeated in the query
      // keeps its first value, whereas repeated headers are joined.
      bool in_headers = std::any_of(amz.begin(), amz.end(), [&](const auto& e) { return e.first == lower; });
      if (!in_headers) amz.emplace_back(lower, std::string(TrimSpace(p.value)));
    }
  }
  std::sort(amz.begin(), amz.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [n, v] : amz) out.append(n).append(":").append(v).append("\n");

  out.append(resource_path);
  std::vector<const QueryParam*> sub;
  for (const auto& p : params) {
    if (IsV2SubResource(p.raw_name)) sub.push_back(&p);
  }
  // Stable, so that repeated names keep the order in which they were sent.
  // "uploadId=x%2Fy&partNumber=2&foo=1" ends up as "?partNumber=2&uploadId=x/y".
  std::stable_sort(sub.begin(), sub.end(),
                   [](const QueryParam* a, const QueryParam* b) { return a->raw_name < b->raw_name; });
  for (size_t i = 0; i < sub.size(); ++i) {
    out.push_back(i == 0 ? '?' : '&');
    out.append(sub[i]->raw_name);
    if (sub[i]->has_value) out.append("=").append(sub[i]->value);
  }
  return out;
}

std::optional<TimePoint> ParseAmzDate(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length is tested first, which makes the fixed indexes here and below valid.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  if (!Digits(s, 0, 4, y) || !Digits(s, 4, 2, mo) || !Digits(s, 6, 2, d) || !Digits(s, 9, 2, h) ||
      !Digits(s, 11, 2, mi) || !Digits(s, 13, 2, sec)) {
    return std::nullopt;
  }
  return FromFields(y, mo, d, h, mi, sec);
}

std::string FormatAmzDate(TimePoint t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Rounds down rather than toward zero, so rem lies in 0 to 86399 for times before 1970 too. A
  // rem of 11045 prints as 030405.
  auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(secs)));
  std::chrono::year_month_day ymd{days};
  int64_t rem = secs - std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

std::optional<TimePoint> ParseHttpDate(std::string_view s) {
  // "Tue, 02 Jan 2024 03:04:05 GMT"
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  s = TrimSpace(s);
  size_t comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  // The weekday is dropped without being checked against the date. The rest has fixed columns: day
  // at 0, month at 3, year at 7, time at 12 and zone at 21.
  s.remove_prefix(comma + 2);
  if (s.size() < 24) return std::nullopt;
  int d, y, h, mi, sec;
  if (!Digits(s, 0, 2, d) || s[2] != ' ' || s[6] != ' ' || !Digits(s, 7, 4, y) || s[11] != ' ' ||
      !Digits(s, 12, 2, h) || s[14] != ':' || !Digits(s, 15, 2, mi) || s[17] != ':' || !Digits(s, 18, 2, sec) ||
      s[20] != ' ') {
    return std::nullopt;
  }
  auto mon = std::find(kMonths.begin(), kMonths.end(), s.substr(3, 3));
  if (mon == kMonths.end()) return std::nullopt;
  // Takes everything to the end, so text after the zone makes the date invalid.
  std::string_view zone = s.substr(21);
  if (zone != "GMT" && zone != "UTC" && zone != "+0000" && zone != "Z") return std::nullopt;
  return FromFields(y, static_cast<int>(mon - kMonths.begin()) + 1, d, h, mi, sec);
}

}  // namespace kuvra::platform::s3::auth
