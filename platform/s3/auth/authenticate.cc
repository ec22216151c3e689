// Authenticate: Signature V4 (header and presigned) and V2 (header and
// presigned) against one key pair.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "platform/s3/auth/digest.h"
#include "platform/s3/auth/errors.h"
#include "platform/s3/auth/request.h"
#include "platform/s3/auth/signing.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3::auth {

using strings::AsciiLower;
using strings::IsHex;

namespace {

using apierror::ApiError;

Error Fail(const ApiError& api) { return apierror::Make(api); }

// Works on a copy of the shared error, so the detail reaches the client while the code and status
// stay those of the constant.
Error Malformed(std::string detail) {
  ApiError api = apierror::kAuthorizationHeaderMalformed;
  api.message = "The authorization header is malformed; " + detail;
  return apierror::Make(api);
}

// Accepts a 64-digit hex hash or one of the listed markers, compared exactly, so a marker in lower
// case is refused. The check covers only the form of the value; no body is hashed here.
bool ValidContentSha256(std::string_view v) {
  return strings::IsHex(v, 64) || v == "UNSIGNED-PAYLOAD" || v == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" ||
         v == "STREAMING-UNSIGNED-PAYLOAD-TRAILER" || v == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER" ||
         v == "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD" || v == "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER";
}

// The parts of a V4 credential "AK/date/region/service/aws4_request". The
// access key is everything before the last four components.
struct Credential {
  std::string access_key, date, region, service;
};

// Cuts from the right, so an access key may itself contain slashes:
// "team/k1/20240115/us-east-1/s3/aws4_request" gives the key "team/k1" and the date "20240115".
// Fewer than four slashes gives nullopt.
std::optional<Credential> ParseCredential(std::string_view s) {
  std::string_view parts[4];
  for (int i = 3; i >= 0; --i) {
    size_t slash = s.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    parts[i] = s.substr(slash + 1);
    s = s.substr(0, slash);
  }
  // Only the length of the date is tested here. Both callers go on to compare it with the first
  // eight characters of the request date, which settles its content.
  if (s.empty() || parts[3] != "aws4_request" || parts[0].size() != 8 || parts[1].empty() || parts[2].empty()) {
    return std::nullopt;
  }
  return Credential{std::string(s), std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

// Yields lower-case names for lookups and drops empty entries: "Host;;X-Amz-Date" becomes "host"
// and "x-amz-date". Callers keep the original text as well, because the canonical request takes
// the list as the client wrote it.
std::vector<std::string> SplitSignedHeaders(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t semi = s.find(';');
    std::string_view name = TrimSpace(s.substr(0, semi));
    if (!name.empty()) out.push_back(AsciiLower(name));
    s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  }
  return out;
}

// Absolute gap between two times, so a clock that runs ahead is treated like one that runs behind.
// The cast drops fractions towards zero: 2.9 seconds counts as 2.
std::chrono::seconds Distance(TimePoint a, TimePoint b) {
  auto d = std::chrono::duration_cast<std::chrono::seconds>(a - b);
  return d < std::chrono::seconds(0) ? -d : d;
}

// Everything a V4 signature check needs, from the header or the query.
struct V4Input {
  Credential cred;
  // The timestamp text that goes into the string to sign. Its first eight characters must equal
  // cred.date, which both callers check before CheckV4.
  std::string amz_date;
  std::vector<std::string> signed_names;
  std::string signed_list;
  std::string signature;
  std::string payload_hash;
  // Set only for presigned requests. It is a view, so whatever it points at must outlive the
  // check; here that is a string literal.
  std::string_view skip_param;  // the query parameter left out of the canonical query
};

// Last step of both V4 paths. It expects the caller to have checked the access key, the dates and
// the form of the signature already, and it takes the input by value so that it can move the parts
// into the result.
Result<AuthResult> CheckV4(const RequestView& req, const Credentials& creds, const std::vector<QueryParam>& params,
                           V4Input in, Scheme scheme) {
  // Names in signed_names are already lower case, so a plain comparison finds "Host" too. Without
  // this rule a signature could be replayed against another host.
  if (std::find(in.signed_names.begin(), in.signed_names.end(), "host") == in.signed_names.end()) {
    return Fail(kUnsignedHost);
  }
  // Every x-amz-* header is part of what the request asks for (a copy
  // source, metadata, a directive): one that the signature does not cover
  // could have been added to a captured request.
  for (const auto& [name, value] : req.headers) {
    if (name.starts_with("x-amz-") &&
        std::find(in.signed_names.begin(), in.signed_names.end(), name) == in.signed_names.end()) {
      return Fail(kUnsignedHost);
    }
  }
  // The scope is rebuilt from the parsed credential and used in the string to sign, while the same
  // date, region and service derive the key. A change to any of them therefore changes the
  // expected signature.
  std::string scope = in.cred.date + "/" + in.cred.region + "/" + in.cred.service + "/aws4_request";
  std::string key = SigningKeyV4(creds.secret_key, in.cred.date, in.cred.region, in.cred.service);
  std::string headers = CanonicalHeadersV4(req, in.signed_names);
  // The comparison is done on raw bytes, so upper-case and lower-case hex digits in the signature
  // are equivalent.
  auto provided = strings::HexDecode(in.signature);
  if (!provided) return Fail(apierror::kSignatureDoesNotMatch);

  // SDKs sign the path and query as they sent them; the canonical rules
  // re-encode both. Clients that encode exactly by the rules produce the
  // same text either way; for the others, try what they sent as well.
  std::string path = CanonicalPathV4(req.raw_path);
  std::string query = CanonicalQueryV4(params, true, in.skip_param);
  std::string raw_query = CanonicalQueryV4(params, false, in.skip_param);
  std::string raw_path(req.raw_path.empty() ? std::string_view("/") : req.raw_path);
  // The pairs are views into the four strings above, which must stay alive and unchanged until the
  // loop ends.
  std::pair<std::string_view, std::string_view> forms[] = {
      {path, query}, {raw_path, raw_query}, {path, raw_query}, {raw_path, query}};
  bool matched = false;
  for (size_t i = 0; i < std::size(forms) && !matched; ++i) {
    bool repeat = false;
    // Skips a pair that was already tried, to save an HMAC. If path equals raw_path but the
    // queries differ, the third and fourth pairs repeat the second and first, so two signatures
    // are computed instead of four.
    for (size_t j = 0; j < i; ++j) repeat |= forms[j] == forms[i];
    if (repeat) continue;
    std::string canonical = CanonicalRequestV4(req.method, forms[i].first, forms[i].second, headers,
                                               in.signed_list, in.payload_hash);
    std::string expected = HmacSha256(key, StringToSignV4(in.amz_date, scope, canonical));
    matched = ConstantTimeEqual(expected, *provided);
  }
  if (!matched) return Fail(apierror::kSignatureDoesNotMatch);

  AuthResult out;
  out.scheme = scheme;
  out.access_key = std::move(in.cred.access_key);
  // This is the payload value the client declared and signed. The body itself is not read during
  // authentication.
  out.content_sha256 = std::move(in.payload_hash);
  out.amz_date = std::move(in.amz_date);
  out.scope = std::move(scope);
  out.signing_key = std::move(key);
  out.signature = AsciiLower(in.signature);
  out.signed_headers = std::move(in.signed_names);
  return out;
}

// Parses the fields after the algorithm name, then checks date, payload value, access key and
// clock before the signature, so each kind of failure gets its own error.
Result<AuthResult> V4Header(const RequestView& req, const Credentials& creds, std::string_view rest,
                            const std::vector<QueryParam>& params, TimePoint now) {
  V4Input in;
  std::string_view credential, signed_headers, signature;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view field = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      // An empty field, as left by a trailing or doubled comma, is tolerated; a non-empty one
      // without "=" is an error.
      if (field.empty()) continue;
      return Malformed("the field " + std::string(field.substr(0, 64)) + " has no value");
    }
    std::string_view name = TrimSpace(field.substr(0, eq)), value = TrimSpace(field.substr(eq + 1));
    // Fields may come in any order and unknown names are ignored. If a name occurs twice, the last
    // value wins.
    if (name == "Credential") credential = value;
    else if (name == "SignedHeaders") signed_headers = value;
    else if (name == "Signature") signature = value;
  }
  if (credential.empty() || signed_headers.empty() || signature.empty()) {
    return Malformed("it needs Credential, SignedHeaders and Signature");
  }
  auto cred = ParseCredential(credential);
  if (!cred) return Malformed("the Credential is not AK/yyyymmdd/region/service/aws4_request");
  in.cred = std::move(*cred);
  if (!strings::IsHex(signature, 64)) return Malformed("the Signature is not 64 hex digits");
  in.signature = std::string(signature);
  in.signed_names = SplitSignedHeaders(signed_headers);
  in.signed_list = std::string(signed_headers);

  const std::string* amz_date = req.Find("x-amz-date");
  std::optional<TimePoint> when;
  // x-amz-date takes precedence. If it is present but cannot be parsed, the Date header is not
  // tried and the request fails with kMissingDate.
  if (amz_date != nullptr) {
    when = ParseAmzDate(*amz_date);
    if (!when) when = ParseHttpDate(*amz_date);
    // A value of 16 characters, the length of "20240115T093000Z", is kept as sent. Otherwise, as
    // with an HTTP date, the text is produced from the parsed time below.
    if (when && amz_date->size() == 16) in.amz_date = *amz_date;
  } else if (const std::string* date = req.Find("date")) {
    when = ParseHttpDate(*date);
  }
  if (!when) return Fail(kMissingDate);
  if (in.amz_date.empty()) in.amz_date = FormatAmzDate(*when);
  if (in.amz_date.substr(0, 8) != in.cred.date) {
    return Malformed("the credential date does not match the request date");
  }

  const std::string* payload = req.Find("x-amz-content-sha256");
  if (payload == nullptr) return Fail(kMissingContentSHA256);
  if (!ValidContentSha256(*payload)) return Fail(kBadContentSHA256);
  in.payload_hash = *payload;

  if (!ConstantTimeEqual(in.cred.access_key, creds.access_key)) return Fail(apierror::kInvalidAccessKeyId);
  if (Distance(now, *when) > kMaxClockSkew) return Fail(apierror::kRequestTimeTooSkewed);
  return CheckV4(req, creds, params, std::move(in), Scheme::kV4Header);
}

// The caller must have found X-Amz-Algorithm in the query, since that pointer is dereferenced
// before the others are tested for null.
Result<AuthResult> V4Presigned(const RequestView& req, const Credentials& creds,
                               const std::vector<QueryParam>& params, TimePoint now) {
  const QueryParam* algorithm = FindParam(params, "X-Amz-Algorithm");
  const QueryParam* credential = FindParam(params, "X-Amz-Credential");
  const QueryParam* date = FindParam(params, "X-Amz-Date");
  const QueryParam* expires = FindParam(params, "X-Amz-Expires");
  const QueryParam* signed_headers = FindParam(params, "X-Amz-SignedHeaders");
  const QueryParam* signature = FindParam(params, "X-Amz-Signature");
  if (algorithm->value != "AWS4-HMAC-SHA256") return Fail(kUnsupportedAuthorization);
  if (!credential || !date || !expires || !signed_headers || !signature) return Fail(kQueryParametersError);

  V4Input in;
  auto cred = ParseCredential(credential->value);
  if (!cred) {
    ApiError api = kQueryParametersError;
    api.message = "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed.";
    return Fail(api);
  }
  in.cred = std::move(*cred);
  auto when = ParseAmzDate(date->value);
  if (!when) {
    ApiError api = kQueryParametersError;
    api.message = "X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"";
    return Fail(api);
  }
  in.amz_date = date->value;
  if (in.amz_date.substr(0, 8) != in.cred.date) {
    ApiError api = kQueryParametersError;
    api.message = "Invalid credential date. Date is not the same as X-Amz-Date.";
    return Fail(api);
  }
  int64_t secs = -1;
  const std::string& ev = expires->value;
  auto [ptr, ec] = std::from_chars(ev.data(), ev.data() + ev.size(), secs);
  // A number too large for int64_t is still sorted by its sign: twenty nines is reported as too
  // long, and the same with a leading minus as negative.
  if (ec == std::errc::result_out_of_range) return Fail(ev.starts_with('-') ? kExpiresNegative : kExpiresTooLong);
  // from_chars stops at the first character it cannot use, so the end pointer must be checked as
  // well: "60s" parses as 60 but leaves the "s" and is refused.
  if (ec != std::errc() || ptr != ev.data() + ev.size()) return Fail(kExpiresInvalid);
  // A URL is valid for 1 second up to a week.
  if (secs < 1) return Fail(kExpiresNegative);
  if (secs > kMaxPresignedExpiry) return Fail(kExpiresTooLong);
  if (!strings::IsHex(signature->value, 64)) return Fail(apierror::kSignatureDoesNotMatch);
  in.signature = signature->value;
  in.signed_names = SplitSignedHeaders(signed_headers->value);
  in.signed_list = signed_headers->value;
  const QueryParam* payload = FindParam(params, "X-Amz-Content-Sha256");
  // The payload value is optional in a presigned URL; without it, the signature is checked with
  // the marker for an unsigned body.
  in.payload_hash = payload ? payload->value : "UNSIGNED-PAYLOAD";
  if (!ValidContentSha256(in.payload_hash)) return Fail(kBadContentSHA256);
  // The signature cannot cover itself, so its parameter is left out when the canonical query is
  // rebuilt.
  in.skip_param = "X-Amz-Signature";

  if (!ConstantTimeEqual(in.cred.access_key, creds.access_key)) return Fail(apierror::kInvalidAccessKeyId);
  // Clock skew is allowed only before the start time. At the other end the lifetime is exact:
  // signed at 12:00:00 for 60 seconds, the URL still works at 12:01:00 and has expired at
  // 12:01:01.
  if (now + kMaxClockSkew < *when) return Fail(kNotYetValid);
  if (now > *when + std::chrono::seconds(secs)) return Fail(apierror::kExpiredToken);
  return CheckV4(req, creds, params, std::move(in), Scheme::kV4Presigned);
}

// The V2 resources a client may have signed: the path as sent, with the
// bucket in front when the request names it in the Host header. A request
// for a bucket alone ("/bucket") is signed as "/bucket/" by SDKs, and as
// sent by others.
//
// botocore also signs the query of the operation's URI template as part of
// the path ("/bucket?list-type=2", "/bucket/key?uploads?uploads"); that
// template query is the first parameter it sends.
std::vector<std::string> ResourcePathsV2(const RequestView& req) {
  std::string path(req.raw_path.empty() ? std::string_view("/") : req.raw_path);
  std::vector<std::string> out;
  if (!req.vhost_bucket.empty()) {
    // For bucket "photos" and path "/a.jpg" this gives "/photos/a.jpg".
    std::string full = "/";
    full.append(req.vhost_bucket).append(path);
    out.push_back(std::move(full));
  } else {
    // The path as sent must be pushed last, because the query variant below is built from
    // out.back(). With "/photos" and "list-type=2&prefix=a" the results are "/photos/", "/photos"
    // and "/photos?list-type=2".
    if (path.size() > 1 && path.find('/', 1) == std::string::npos) out.push_back(path + '/');
    out.push_back(path);
  }
  std::string_view first = req.raw_query.substr(0, req.raw_query.find('&'));
  if (!first.empty()) {
    std::string with_query = out.back();
    with_query.append("?").append(first);
    out.push_back(std::move(with_query));
  }
  return out;
}

// Tries each resource form with each date line and accepts any match; with at most three resources
// and two lines that is six HMACs. The caller has already checked the access key and the time.
// Only the scheme and access key are filled in; the remaining fields of the result keep their
// defaults.
Result<AuthResult> CheckV2(const RequestView& req, const Credentials& creds, const std::vector<QueryParam>& params,
                           std::string_view access_key, std::string_view signature,
                           const std::vector<std::string>& date_lines, bool presigned, Scheme scheme) {
  auto provided = Unbase64(signature);
  if (!provided) return Fail(apierror::kSignatureDoesNotMatch);
  bool matched = false;
  for (const auto& resource : ResourcePathsV2(req)) {
    for (const auto& line : date_lines) {
      std::string expected = HmacSha1(creds.secret_key, StringToSignV2(req, params, line, resource, presigned));
      matched |= ConstantTimeEqual(expected, *provided);
    }
  }
  if (!matched) return Fail(apierror::kSignatureDoesNotMatch);
  AuthResult out;
  out.scheme = scheme;
  out.access_key = std::string(access_key);
  return out;
}

Result<AuthResult> V2Header(const RequestView& req, const Credentials& creds, std::string_view rest,
                            const std::vector<QueryParam>& params, TimePoint now) {
  rest = TrimSpace(rest);
  // Base64 has no colon, so the last one separates the signature, and an access key may contain
  // colons of its own.
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return Malformed("expected AWS AccessKeyId:Signature");
  std::string_view access_key = rest.substr(0, colon), signature = rest.substr(colon + 1);

  // The signed date line is the Date header; a client that sends
  // x-amz-date signs an empty line instead (or still the Date header).
  const std::string* amz_date = req.Find("x-amz-date");
  const std::string* date = req.Find("date");
  std::optional<TimePoint> when;
  if (amz_date != nullptr) {
    when = ParseHttpDate(*amz_date);
    if (!when) when = ParseAmzDate(*amz_date);
  } else if (date != nullptr) {
    when = ParseHttpDate(*date);
  }
  if (!when) return Fail(kMissingDate);
  std::vector<std::string> lines;
  // Both candidates are kept when both headers are present, and CheckV2 tries each. The list
  // cannot be empty here, since a parsed time needs one of the two headers.
  if (date != nullptr) lines.emplace_back(TrimSpace(*date));
  if (amz_date != nullptr) lines.emplace_back();

  if (!ConstantTimeEqual(access_key, creds.access_key)) return Fail(apierror::kInvalidAccessKeyId);
  if (Distance(now, *when) > kMaxClockSkew) return Fail(apierror::kRequestTimeTooSkewed);
  return CheckV2(req, creds, params, access_key, signature, lines, false, Scheme::kV2Header);
}

Result<AuthResult> V2Presigned(const RequestView& req, const Credentials& creds,
                               const std::vector<QueryParam>& params, TimePoint now) {
  const QueryParam* access_key = FindParam(params, "AWSAccessKeyId");
  const QueryParam* signature = FindParam(params, "Signature");
  const QueryParam* expires = FindParam(params, "Expires");
  if (!access_key || !signature || !expires) {
    ApiError api = apierror::kAccessDenied;
    api.message = "Query-string authentication requires the Signature, Expires and AWSAccessKeyId parameters";
    return Fail(api);
  }
  // Unlike X-Amz-Expires, this is an absolute time in seconds since the epoch, not a lifetime.
  int64_t at = -1;
  const std::string& ev = expires->value;
  auto [ptr, ec] = std::from_chars(ev.data(), ev.data() + ev.size(), at);
  // Overflow, trailing characters, an empty value and a negative number all end in the same error,
  // which quotes at most 32 characters of the input.
  if (ec != std::errc() || ptr != ev.data() + ev.size() || at < 0) {
    ApiError api = apierror::kAccessDenied;
    api.message = "Invalid date (should be seconds since epoch): " + ev.substr(0, 32);
    return Fail(api);
  }
  if (!ConstantTimeEqual(access_key->value, creds.access_key)) return Fail(apierror::kInvalidAccessKeyId);
  auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The named second itself is still valid: with Expires=1700000000 the request passes at that
  // time and fails at 1700000001.
  if (now_secs > at) return Fail(apierror::kExpiredToken);
  // The Expires text takes the place of the date line, exactly as sent, because re-formatting the
  // number could change the signed bytes.
  return CheckV2(req, creds, params, access_key->value, signature->value, {ev}, true, Scheme::kV2Presigned);
}

}  // namespace

// Names are compared exactly and looked up here in lower case, so the headers must be stored that
// way. The first match wins, and the pointer refers into the request's own headers.
const std::string* RequestView::Find(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Picks one scheme and returns its verdict; a failure does not fall through to another. An
// Authorization header takes precedence over query parameters, even when its scheme is
// unsupported.
Result<AuthResult> Authenticate(const RequestView& req, const Credentials& creds, TimePoint now) {
  std::vector<QueryParam> params = ParseQuery(req.raw_query);
  if (const std::string* authz = req.Find("authorization")) {
    std::string_view a = TrimSpace(*authz);
    // The bare algorithm name is also sent to V4Header, so that the client hears which fields are
    // needed instead of "unsupported". The name is 16 characters long; the space left after the
    // cut is trimmed during field parsing.
    if (a == "AWS4-HMAC-SHA256" || a.starts_with("AWS4-HMAC-SHA256 ")) {
      return V4Header(req, creds, a.substr(16), params, now);
    }
    if (a.starts_with("AWS ")) return V2Header(req, creds, a.substr(4), params, now);
    return Fail(kUnsupportedAuthorization);
  }
  if (FindParam(params, "X-Amz-Algorithm") != nullptr) return V4Presigned(req, creds, params, now);
  // Either parameter is enough to choose V2, so an incomplete URL gets the error that lists the
  // required parameters.
  if (FindParam(params, "AWSAccessKeyId") != nullptr || FindParam(params, "Signature") != nullptr) {
    return V2Presigned(req, creds, params, now);
  }
  // A request with no credentials at all ends here; there is no anonymous access through this
  // function.
  return Fail(apierror::kAccessDenied);
}

}  // namespace kuvra::platform::s3::auth
