// The building blocks of Signature V4 and V2: canonical forms of paths,
// queries and headers, strings to sign, the V4 signing key, chunk and
// trailer signatures, and the date formats signatures carry.
//
// The canonical forms follow what the AWS SDKs sign, so that a request
// signed by one of them verifies here byte for byte. Pure functions, safe
// for concurrent use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/s3/auth/request.h"

namespace kuvra::platform::s3::auth {

using TimePoint = std::chrono::system_clock::time_point;


// One query parameter, as sent and decoded (decoded falls back to the raw
// text when it holds a malformed escape).
struct QueryParam {
  std::string_view raw_name, raw_value;
  bool has_value = false;  // "name=" or "name=v", not "name"
  std::string name, value;
};
// Splits a raw query at '&' (empty pieces skipped) and '='.
std::vector<QueryParam> ParseQuery(std::string_view raw_query);
// The decoded value of the first parameter called name, or nullptr.
const QueryParam* FindParam(const std::vector<QueryParam>& params, std::string_view name);

// The V4 canonical query: "name=value" pairs sorted by name then value,
// joined with '&', leaving out the parameter called skip. With normalise
// each name and value is decoded and encoded again with strings::PercentEncode; without,
// the raw texts are used as sent.
std::string CanonicalQueryV4(const std::vector<QueryParam>& params, bool normalise, std::string_view skip);
// The V4 canonical path: each byte decoded and encoded again with PercentEncode
// (slashes kept, "//" kept, no dot-segment removal); the raw path when it
// holds a malformed escape.
std::string CanonicalPathV4(std::string_view raw_path);
// "name:value\n" for each signed header name, its values (all fields of that
// name, in arrival order) trimmed, inner white space collapsed to one space,
// and joined with ','.
std::string CanonicalHeadersV4(const RequestView& req, const std::vector<std::string>& signed_names);
// Method, path, query, headers, signed-header list and payload hash, one
// per line.
std::string CanonicalRequestV4(std::string_view method, std::string_view path, std::string_view query,
                               std::string_view headers, std::string_view signed_list,
                               std::string_view payload_hash);
// "AWS4-HMAC-SHA256\n<amz_date>\n<scope>\n<hex sha256 of canonical>".
std::string StringToSignV4(std::string_view amz_date, std::string_view scope, std::string_view canonical);
// HMAC chain over "AWS4"+secret, date, region, service, "aws4_request".
std::string SigningKeyV4(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view service);
// The hex signature of one aws-chunked chunk whose SHA-256 (raw) is
// chunk_sha256, chained on the previous signature.
std::string ChunkSignatureV4(std::string_view signing_key, std::string_view amz_date, std::string_view scope,
                             std::string_view prev_signature, std::string_view chunk_sha256);
// The hex signature of the trailing headers (canonical text
// "name:value\n" per header), chained on the final chunk's signature.
std::string TrailerSignatureV4(std::string_view signing_key, std::string_view amz_date, std::string_view scope,
                               std::string_view prev_signature, std::string_view canonical_trailers);

// The V2 sub-resources that take part in the string to sign.
bool IsV2SubResource(std::string_view name);
// The V2 string to sign: method, Content-MD5, Content-Type, the date line
// (Date, or Expires for presigned URLs), the x-amz-* headers (lower-case
// names, sorted, values trimmed and joined with ','), then the resource:
// resource_path followed by the sub-resources in the query, sorted by name,
// with decoded values. For presigned requests (presigned true) Content-MD5,
// Content-Type and x-amz-* values missing from the headers are taken from
// the query, as SDKs move them there.
std::string StringToSignV2(const RequestView& req, const std::vector<QueryParam>& params,
                           std::string_view date_line, std::string_view resource_path, bool presigned);

// s without leading and trailing white space (as SDKs strip header values).
std::string_view TrimSpace(std::string_view s);

// "20240102T030405Z" (ISO 8601 basic, UTC).
std::optional<TimePoint> ParseAmzDate(std::string_view s);
std::string FormatAmzDate(TimePoint t);
// RFC 1123 ("Tue, 02 Jan 2024 03:04:05 GMT"), also with a "+0000" zone.
std::optional<TimePoint> ParseHttpDate(std::string_view s);

}  // namespace kuvra::platform::s3::auth
