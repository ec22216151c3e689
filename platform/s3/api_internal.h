// What the S3 API's source files share: the state of one request as the
// handlers see it, the bounds of one request, and the small helpers more
// than one handler uses (dates, ETags, numbers, the owner element, object
// headers, conditions, listing parameters, the copy source). Internal to
// platform/s3; nothing outside it includes this file.
//
// The free functions are pure and safe for concurrent use.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/s3/api.h"
#include "platform/s3/request_target.h"
#include "platform/s3/xml.h"

namespace kuvra::platform::s3 {

struct S3Api::Request {
  Exchange& ex;
  const HttpRequest& http;
  Target target;
  std::string resource;  // "/bucket/key", decoded
  std::unique_ptr<AuthState> auth;
  const std::string& bucket() const { return target.bucket; }
  const std::string& key() const { return target.key; }
  const std::string* Header(std::string_view name) const { return http.Header(name); }
  const Context& ctx() const { return ex.Ctx(); }
};

namespace api_internal {

inline constexpr int64_t kMaxObjectSize = int64_t{5} << 30;  // one PUT: 5 GiB
inline constexpr int64_t kMaxPartSize = int64_t{5} << 30;
inline constexpr size_t kMaxUserMetadata = 2048;

// An ETag as S3 answers it, in double quotes.
inline std::string Quote(std::string_view etag) { return fmt::format("\"{}\"", etag); }

// A decimal of at most 18 digits without sign into *out; false for anything
// else (*out is then unspecified).
inline bool ParseNonNegative(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out >= 0;
}

// The blank that S3 allows around the items of comma-separated headers.
constexpr bool IsBlank(char c) { return c == ' '; }

// NotImplemented (501) saying what is not offered.
Error Unoffered(std::string_view what);

// The <Owner> element of listings: the one owner this framework knows.
inline void WriteOwner(XmlWriter& w) {
  w.Open("Owner");
  w.Element("ID", "kuvra");
  w.Element("DisplayName", "kuvra");
  w.Close();
}

// --- dates (api_dates.cc) ---

// 2006-01-02T15:04:05.000Z, the form of dates in XML answers.
std::string Iso8601(Time t);
// Mon, 02 Jan 2006 15:04:05 GMT, the form of Last-Modified.
std::string Rfc1123(Time t);
// A date in any of the three forms HTTP allows (RFC 1123, RFC 850, asctime);
// nullopt for anything else.
std::optional<Time> ParseHttpDate(const std::string& s);

// --- request bodies (request_bodies.cc) ---

// Whether the body comes in aws-chunked framing (its payload length is then
// x-amz-decoded-content-length).
bool IsAwsChunked(const HttpRequest& http);
// Whether a PUT or part upload declares its size: a Content-Length, or an
// aws-chunked body (sent with HTTP chunked transfer) that names its decoded
// length. A plain chunked body of unknown size is refused, as S3 does.
bool DeclaresSize(const HttpRequest& http);

// --- object headers (object_headers.cc) ---

// The metadata map of a PUT, copy with REPLACE or multipart creation:
// x-amz-meta-* (repeated ones joined with ","), Content-Type and the stored
// standard headers. Fails with MetadataTooLarge over 2 KiB of user metadata.
Result<Metadata> MetadataFromHeaders(const HttpRequest& http);
// The object's headers for GET and HEAD, with the response-* overrides of
// the request's query applied.
HeaderList ObjectHeaders(const ObjectInfo& info, const Target& t);

// --- conditional requests (conditional_requests.cc) ---

// Whether an If-Match / If-None-Match list (quoted or not, weak or not,
// "*") names etag.
bool EtagListMatches(const std::string& list, const std::string& etag);
// Checks If-Match, If-None-Match, If-Modified-Since and If-Unmodified-Since
// (each name after prefix: "" for a read, "x-amz-copy-source-" for a copy's
// source). Fails with NotModified (a read without prefix) or
// PreconditionFailed; an unreadable date counts as no header.
Error CheckConditions(const HttpRequest& http, const ObjectInfo& info, std::string_view prefix);

// --- listing parameters (list_params.cc) ---

struct ListParams {
  std::string prefix, delimiter, encoding;
  int max_keys = 1000;  // at most 1000
  bool url = false;     // encoding-type=url
};
// prefix, delimiter, encoding-type and max-keys of a listing's query. Fails
// with InvalidEncodingType or InvalidMaxKeys.
Result<ListParams> ParseListParams(const Target& t);

// --- copies (copy_object.cc) ---

// "bucket/key" of x-amz-copy-source, decoded, without a version. Fails with
// NotImplemented for a version other than "null", InvalidCopySource or
// KeyTooLongError.
Result<std::pair<std::string, std::string>> ParseCopySource(const std::string& header);

}  // namespace api_internal
}  // namespace kuvra::platform::s3
