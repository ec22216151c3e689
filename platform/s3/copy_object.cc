// CopyObject: the x-amz-copy-source header, the metadata directive, the
// source's conditions, and the copy run as a long operation.
#include "platform/s3/api_internal.h"

#include <fmt/format.h>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"
#include "platform/s3/request_auth.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

using namespace api_internal;

namespace api_internal {

// "bucket/key" of x-amz-copy-source, decoded, without a version.
Result<std::pair<std::string, std::string>> ParseCopySource(const std::string& header) {
  // The query is cut off before decoding, so an encoded question mark (%3F) stays part of the key.
  std::string_view v = header;
  auto q = v.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = v.substr(q + 1);
    v = v.substr(0, q);
    // The version "null" is let through and read as the plain object; another version ID is
    // answered with NotImplemented.
    if (query.starts_with("versionId=") && query != "versionId=null") {
      return NotImplemented();
    }
  }
  auto decoded = strings::PercentDecode(v, false);
  if (!decoded) return apierror::Make(apierror::kInvalidCopySource);
  std::string s = *decoded;
  // One leading slash is optional: "/photos/a/b.jpg" gives bucket "photos" and key "a/b.jpg",
  // since only the first slash after it separates the two.
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  auto slash = s.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == s.size()) {
    return apierror::Make(apierror::kInvalidCopySource);
  }
  std::string key = s.substr(slash + 1);
  if (key.size() > kMaxKeyLength) return apierror::Make(apierror::kKeyTooLongError);
  if (!IsValidUtf8(key)) return apierror::Make(apierror::kInvalidCopySource);
  return std::make_pair(s.substr(0, slash), key);
}

}  // namespace api_internal

void S3Api::CopyObject(Request& r) {
  // The header is dereferenced without a check, so a request must carry it to be routed here.
  auto src = ParseCopySource(*r.Header("x-amz-copy-source"));
  if (!src) return Fail(r, src.error());
  MetadataDirective directive = MetadataDirective::kCopy;
  if (const auto* d = r.Header("x-amz-metadata-directive")) {
    if (*d == "REPLACE") {
      directive = MetadataDirective::kReplace;
    } else if (*d != "COPY") {
      return Fail(r, apierror::Make(apierror::kInvalidMetadataDirective));
    }
  }
  const auto& [src_bucket, src_key] = *src;
  // A copy onto itself that keeps its metadata would change nothing, so it is refused before the
  // source is looked up.
  if (src_bucket == r.bucket() && src_key == r.key() && directive == MetadataDirective::kCopy) {
    return Fail(r, apierror::Make(apierror::kInvalidCopyDest));
  }
  auto src_info = layer_->GetObjectInfo(r.ctx(), src_bucket, src_key);
  if (!src_info) return Fail(r, src_info.error());
  if (auto err = CheckConditions(r.http, *src_info, "x-amz-copy-source-")) return Fail(r, err);
  ObjectInfo info = *src_info;
  // REPLACE takes the metadata from this request alone; without a content-type header the type
  // becomes empty instead of falling back to the source's.
  if (directive == MetadataDirective::kReplace) {
    auto md = MetadataFromHeaders(r.http);
    if (!md) return Fail(r, md.error());
    auto ct = md->find("content-type");
    info.content_type = ct != md->end() ? ct->second : "";
    info.user_defined = std::move(*md);
  } else if (!info.content_type.empty() && !info.user_defined.contains("content-type")) {
    // Under COPY the source's type is also entered in the metadata map, unless the map already has
    // one.
    info.user_defined["content-type"] = info.content_type;
  }
  if (!r.ex.BodyDone()) {
    // A copy carries no body; drain what a client may have sent anyway.
    auto body = ReadSmallBody(r, 0);
    if (!body) return Fail(r, apierror::Make(apierror::kUnexpectedContent));
  }
  // The lambda captures the locals by reference, so it must have finished before this method
  // returns.
  RunLong(r, [&]() -> Result<std::string> {
    auto out = layer_->CopyObject(r.ctx(), src_bucket, src_key, r.bucket(), r.key(), info,
                                  directive);
    if (!out) return out.error();
    XmlWriter w;
    w.Open("CopyObjectResult", true);
    w.Element("LastModified", Iso8601(out->mod_time));
    // A copy that reports no ETag of its own is answered with the source's.
    w.Element("ETag", Quote(out->etag.empty() ? src_info->etag : out->etag));
    return w.Take();
  });
}

}  // namespace kuvra::platform::s3
