// The gateway back end's tables between the project API and the S3
// framework (see convert.h).
#include "pkg/vemzagw/convert.h"

#include <limits>
#include <string_view>

#include "pkg/vemzagw/gateway.h"
#include "platform/env/executor.h"
#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"
#include "platform/strings/strings.h"
#include "uplink/metainfo/client.h"

namespace kuvra::pkg::vemzagw {

kuvra::Error CodedError(std::string text, std::string code, int status) {
  return kGatewayError.Wrap(errs::Error::WithPayload(text, platform::s3::apierror::ApiError{code, text, status}));
}

namespace s3 = platform::s3;

namespace {

std::string HexLower(const io::Bytes& b) {
  return platform::strings::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The record of an opened object's metadata or of a listed object: both
// carry the same fields under the same names.
template <typename Stored>
s3::ObjectInfo InfoOf(const Stored& o, std::string bucket, std::string name) {
  s3::ObjectInfo info;
  info.bucket = std::move(bucket);
  info.name = std::move(name);
  info.mod_time = o.modified.ToSystem();
  info.size = o.size;
  info.etag = o.etag.empty() ? HexLower(o.checksum) : o.etag;
  info.content_type = o.content_type;
  info.user_defined = o.metadata;
  return info;
}

}  // namespace

kuvra::Error ConvertError(const kuvra::Error& err, const std::string& bucket, const std::string& object) {
  if (!err) return err;
  if (ErrNoBucket.Has(err)) return s3::BucketNameInvalid(bucket);
  if (ErrBucketNotFound.Has(err)) return s3::BucketNotFound(bucket);
  if (ErrNoPath.Has(err)) return s3::ObjectNameInvalid(bucket, object);
  if (ErrObjectNotFound.Has(err)) return s3::ObjectNotFound(bucket, object);
  // The key's encrypted path is longer than the satellite keeps.
  if (uplink::metainfo::ErrPathTooLong.Has(err)) {
    return kuvra::Error::WithPayload(err.Message(), s3::apierror::kKeyTooLongError);
  }
  // No threads for the request's transfers now: the client may retry.
  if (platform::env::ErrResources.Has(err)) return kuvra::Error::WithPayload(err.Message(), s3::apierror::kSlowDown);
  // The satellite unreachable: an answer S3 clients retry.
  if (uplink::metainfo::ErrUnavailable.Has(err)) {
    return errs::Error::WithPayload("SlowDown: " + err.Message(), s3::apierror::kSlowDown);
  }
  return err;
}

s3::ObjectInfo ObjectInfoFromMeta(const lib::uplink::ObjectMeta& meta) {
  return InfoOf(meta, meta.bucket, meta.path);
}

s3::ObjectInfo ObjectInfoFromListed(const kuvra::Object& item, std::string name) {
  return InfoOf(item, item.bucket.name, std::move(name));
}

kuvra::Error CheckDownloadRange(int64_t start_offset, int64_t length, int64_t size) {
  if (start_offset < 0 || length < -1 || (length >= 0 && start_offset > size - length) ||
      (length == -1 && start_offset - 1 > size)) {
    // The end as reported, saturated: a hostile range may reach past the
    // limits of int64_t.
    int64_t end = 0;
    if (__builtin_add_overflow(start_offset, length, &end)) {
      end = length > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return s3::InvalidRange(start_offset, end, size);
  }
  return {};
}

Result<s3::KeyOrderRequest> ListRequestV1(const std::string& prefix, const std::string& marker,
                                          const std::string& delimiter, int max_keys) {
  if (!delimiter.empty() && delimiter != "/") return s3::UnsupportedDelimiter(delimiter);
  return s3::KeyOrderRequest{prefix, !delimiter.empty(), marker, max_keys};
}

Result<s3::KeyOrderRequest> ListRequestV2(const std::string& prefix, const std::string& continuation_token,
                                          const std::string& delimiter, int max_keys,
                                          const std::string& start_after) {
  // start-after counts only for a listing's first page.
  std::string after = start_after;
  if (!continuation_token.empty()) {
    auto key = s3::DecodeListToken(continuation_token);
    if (!key) return s3::apierror::Make(s3::apierror::kInvalidContinuationToken);
    after = std::move(*key);
  }
  return ListRequestV1(prefix, after, delimiter, max_keys);
}

s3::ListObjectsInfo ListObjectsInfoFromPage(s3::KeyOrderPage page) {
  s3::ListObjectsInfo info;
  info.is_truncated = page.truncated;
  if (page.truncated) info.next_marker = page.last;
  info.objects = std::move(page.objects);
  info.prefixes = std::move(page.prefixes);
  return info;
}

s3::ListObjectsV2Info ListObjectsV2InfoFromPage(s3::KeyOrderPage page, const std::string& continuation_token) {
  s3::ListObjectsV2Info info;
  info.continuation_token = continuation_token;
  info.is_truncated = page.truncated;
  if (page.truncated) info.next_continuation_token = s3::EncodeListToken(page.last);
  info.objects = std::move(page.objects);
  info.prefixes = std::move(page.prefixes);
  return info;
}

}  // namespace kuvra::pkg::vemzagw
