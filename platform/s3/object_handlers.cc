// The object handlers: GetObject and HeadObject (conditions and ranges),
// PutObject and DeleteObject.
#include "platform/s3/api_internal.h"

#include <fmt/format.h>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"
#include "platform/s3/request_auth.h"

namespace kuvra::platform::s3 {

using namespace api_internal;

void S3Api::GetObject(Request& r, bool head) {
  auto opened = layer_->OpenObjectReader(r.ctx(), r.bucket(), r.key());
  if (!opened) return Fail(r, opened.error());
  // The record belongs to the opened reader, which also delivers the bytes below, so it must stay
  // alive until the end.
  const ObjectInfo* info = &(*opened)->info;
  // Conditions come before the range, so a failed one answers even when the range is
  // unsatisfiable.
  if (auto err = CheckConditions(r.http, *info, "")) {
    if (ToApiError(err).status == 304) {
      // Not Modified still names the version the client has.
      // Fails only when the client is gone: nothing left to tell it.
      (void)r.ex.WriteHeader(304, {{"ETag", Quote(info->etag)}, {"Last-Modified", Rfc1123(info->mod_time)}},
                             0, head);
      return;
    }
    return Fail(r, err);
  }
  HeaderList headers = ObjectHeaders(*info, r.target);
  ByteRange range{0, info->size};
  int status = 200;
  if (const auto* rh = r.Header("range")) {
    switch (ParseRange(*rh, info->size, &range)) {
      case RangeCheck::kNone:
        range = {0, info->size};
        break;
      case RangeCheck::kUnsatisfiable:
        return Fail(r, InvalidRange(0, 0, info->size));
      case RangeCheck::kRange:
        status = 206;
        // For a 1000-byte object, first 200 and length 100 give "bytes 200-299/1000"; the end is
        // inclusive, hence the -1.
        headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", range.first,
                                         range.first + range.length - 1, info->size));
    }
  }
  if (auto err = r.ex.WriteHeader(status, headers, range.length, head)) return;
  // A HEAD has announced the length a GET would send, but gets no body. An empty object never
  // reaches Read.
  if (head || range.length == 0) return;
  auto err = (*opened)->Read(r.ctx(), range.first, range.length, r.ex.BodyWriter());
  // The status and headers are already out, so this error can no longer change them.
  if (err) Fail(r, err);
}

void S3Api::PutObject(Request& r) {
  if (!DeclaresSize(r.http)) return Fail(r, apierror::Make(apierror::kMissingContentLength));
  auto md = MetadataFromHeaders(r.http);
  if (!md) return Fail(r, md.error());
  int64_t declared;
  auto reader = BodyReader(r, &declared);
  if (!reader) return Fail(r, reader.error());
  if (declared > kMaxObjectSize) return Fail(r, ObjectTooLarge(r.bucket(), r.key()));
  auto info = layer_->PutObject(r.ctx(), r.bucket(), r.key(), **reader, std::move(*md));
  if (!info) return FailBodyRequest(r, info.error());
  // The fallback relies on PutObject having read the body to its end.
  std::string etag = info->etag.empty() ? (*reader)->MD5Hex() : info->etag;
  SendEmpty(r, 200, {{"ETag", Quote(etag)}});
}

void S3Api::DeleteObject(Request& r) {
  auto err = layer_->DeleteObject(r.ctx(), r.bucket(), r.key());
  // Deleting a missing key succeeds, so a repeated DELETE gets 204 again. Other errors, such as a
  // missing bucket, still reach the client.
  if (err && !IsKind(err, BucketObjectKind::kObjectNotFound)) return Fail(r, err);
  SendEmpty(r, 204);
}

}  // namespace kuvra::platform::s3
