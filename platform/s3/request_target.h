// Parsing the parts of an S3 request that the router needs: the path-style
// target (bucket and key), the query, the Range header, and the encodings
// S3 uses in answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errs/result.h"

namespace kuvra::platform::s3 {

using QueryList = std::vector<std::pair<std::string, std::string>>;

struct Target {
  std::string bucket;  // "" for the service
  std::string key;     // "" for a bucket
  QueryList query;     // decoded, in order

  const std::string* Query(std::string_view name) const;
  bool Has(std::string_view name) const { return Query(name) != nullptr; }
};

// The longest key S3 stores, in bytes.
inline constexpr size_t kMaxKeyLength = 1024;

// Splits a path-style target. The path is percent-decoded once ("+" stays a
// literal "+", "//" is kept, no dot segments are resolved); the query's
// names and values are decoded ("+" is a space). Fails with InvalidURI on a
// bad escape or a key that is not UTF-8, and KeyTooLongError for a key over
// 1024 bytes.
Result<Target> ParseTarget(std::string_view raw_path, std::string_view raw_query);

// Whether s is well-formed UTF-8 (S3 keys must be).
bool IsValidUtf8(std::string_view s);

// A satisfiable byte range [first, first+length) of an object.
struct ByteRange {
  int64_t first = 0;
  int64_t length = 0;
};
enum class RangeCheck { kNone, kRange, kUnsatisfiable };
// Decides a Range header against the object size: kNone for no header or
// one S3 ignores (malformed, several ranges, another unit), in which case the
// whole object is answered; kUnsatisfiable for 416.
RangeCheck ParseRange(std::string_view header, int64_t size, ByteRange* out);

// S3 bucket naming rules for creation: 3 to 63 characters of a-z, 0-9, "."
// and "-", starting and ending with a letter or digit, no "..", not an IPv4
// address.
bool IsValidBucketName(std::string_view name);

// Base64url without padding, for opaque continuation tokens.
std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace kuvra::platform::s3
