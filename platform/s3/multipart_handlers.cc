// The multipart upload handlers: CreateMultipartUpload, UploadPart (and
// UploadPartCopy), CompleteMultipartUpload, AbortMultipartUpload and
// ListParts.
#include "platform/s3/api_internal.h"

#include <fmt/format.h>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"
#include "platform/s3/auth/digest.h"
#include "platform/s3/request_auth.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

using namespace api_internal;

namespace {

// An absent and an empty uploadId both end as NoSuchUpload here, so the layer never sees an empty
// ID.
Result<std::string> UploadId(const Target& t) {
  const auto* id = t.Query("uploadId");
  if (!id || id->empty()) return apierror::Make(apierror::kNoSuchUpload);
  return *id;
}

// An MD5 of concatenated part digests, "-N": S3's ETag of a multipart object,
// when every part ETag is an MD5 in hex; else "".
std::string MultipartETag(const std::vector<CompletePart>& parts) {
  std::vector<std::string> etags;
  for (const auto& p : parts) etags.push_back(p.etag);
  return auth::MultipartETag(etags);
}

}  // namespace

void S3Api::CreateUpload(Request& r) {
  // The object's metadata has to be taken now: the layer's CompleteMultipartUpload receives only
  // the upload ID and the part list.
  auto md = MetadataFromHeaders(r.http);
  if (!md) return Fail(r, md.error());
  auto id = layer_->NewMultipartUpload(r.ctx(), r.bucket(), r.key(), std::move(*md));
  if (!id) return Fail(r, id.error());
  XmlWriter w;
  w.Open("InitiateMultipartUploadResult", true);
  w.Element("Bucket", r.bucket());
  w.Element("Key", r.key());
  w.Element("UploadId", *id);
  SendXml(r, 200, w.Take());
}

void S3Api::UploadPart(Request& r) {
  auto id = UploadId(r.target);
  if (!id) return Fail(r, id.error());
  const auto* pn = r.target.Query("partNumber");
  int64_t part = 0;
  // Part numbers run from 1 to 10000, the range the layer is promised, so 0 and 10001 parse but
  // are refused. The bound also makes the later casts to int lossless.
  if (!pn || !ParseNonNegative(*pn, &part) || part < 1 || part > 10000) {
    return Fail(r, apierror::Make(apierror::kInvalidPartNumber));
  }
  // The copy source header alone turns the request into a part copy, which returns from this block
  // without reading a body.
  if (const auto* src_header = r.Header("x-amz-copy-source")) {
    auto src = ParseCopySource(*src_header);
    if (!src) return Fail(r, src.error());
    auto src_info = layer_->GetObjectInfo(r.ctx(), src->first, src->second);
    if (!src_info) return Fail(r, src_info.error());
    ByteRange range{0, src_info->size};
    if (const auto* rh = r.Header("x-amz-copy-source-range")) {
      // Without the header the whole source is copied. A header that yields no usable range fails
      // the request, whereas GetObject falls back to the whole object on kNone.
      if (ParseRange(*rh, src_info->size, &range) != RangeCheck::kRange) {
        return Fail(r, apierror::Make(apierror::kInvalidArgument));
      }
    }
    auto info = layer_->CopyObjectPart(r.ctx(), src->first, src->second, r.bucket(), r.key(), *id,
                                       static_cast<int>(part), range.first, range.length,
                                       *src_info);
    if (!info) return Fail(r, info.error());
    XmlWriter w;
    w.Open("CopyPartResult", true);
    w.Element("LastModified", Iso8601(info->last_modified));
    w.Element("ETag", Quote(info->etag));
    return SendXml(r, 200, w.Take());
  }
  if (!DeclaresSize(r.http)) return Fail(r, apierror::Make(apierror::kMissingContentLength));
  int64_t declared;
  auto reader = BodyReader(r, &declared);
  if (!reader) return Fail(r, reader.error());
  if (declared > kMaxPartSize) return Fail(r, apierror::Make(apierror::kEntityTooLarge));
  auto info = layer_->PutObjectPart(r.ctx(), r.bucket(), r.key(), *id, static_cast<int>(part),
                                    **reader);
  if (!info) return FailBodyRequest(r, info.error());
  // MD5Hex covers the bytes read so far, so it is the part's MD5 only if the layer read the body
  // to its end before returning success.
  std::string etag = info->etag.empty() ? (*reader)->MD5Hex() : info->etag;
  SendEmpty(r, 200, {{"ETag", Quote(etag)}});
}

// Everything that can be checked quickly is checked before RunLong, while an error can still
// choose its own status. Once RunLong has committed to 200, a layer error can only follow as an
// Error document in the body.
void S3Api::CompleteUpload(Request& r) {
  auto id = UploadId(r.target);
  if (!id) return Fail(r, id.error());
  auto body = ReadSmallBody(r, 4 * 1024 * 1024);
  if (!body) return Fail(r, body.error());
  auto parts = ParseCompleteMultipartUpload(*body);
  if (!parts) return Fail(r, parts.error());
  // Numbers must rise strictly, but gaps are fine: 1, 3, 7 passes, while 1, 3, 3 fails at i = 2
  // because 3 <= 3. This refuses duplicates as well.
  for (size_t i = 1; i < parts->size(); ++i) {
    if ((*parts)[i].part_number <= (*parts)[i - 1].part_number) {
      return Fail(r, apierror::Make(apierror::kInvalidPartOrder));
    }
  }
  std::string fallback_etag = MultipartETag(*parts);
  // The lambda runs on RunLong's worker thread and captures this frame by reference, which holds
  // because RunLong joins the worker before it returns. It must not write to r.ex: the request's
  // thread may be sending keep-alive whitespace there meanwhile. The finished XML is therefore
  // returned, not sent.
  RunLong(r, [&]() -> Result<std::string> {
    auto info = layer_->CompleteMultipartUpload(r.ctx(), r.bucket(), r.key(), *id, *parts);
    if (!info) return info.error();
    XmlWriter w;
    w.Open("CompleteMultipartUploadResult", true);
    std::string host = r.Header("host") ? *r.Header("host") : "localhost";
    w.Element("Location", fmt::format("http://{}/{}/{}", host, r.bucket(),
                                      strings::PercentEncode(r.key(), true)));
    w.Element("Bucket", r.bucket());
    w.Element("Key", r.key());
    w.Element("ETag", Quote(info->etag.empty() ? fallback_etag : info->etag));
    return w.Take();
  });
}

void S3Api::AbortUpload(Request& r) {
  auto id = UploadId(r.target);
  if (!id) return Fail(r, id.error());
  // Unlike DeleteObject, no layer error is turned into success here.
  if (auto err = layer_->AbortMultipartUpload(r.ctx(), r.bucket(), r.key(), *id)) {
    return Fail(r, err);
  }
  SendEmpty(r, 204);
}

void S3Api::ListParts(Request& r) {
  auto id = UploadId(r.target);
  if (!id) return Fail(r, id.error());
  // Parts are numbered from 1, so marker 0 starts the listing at the first part.
  int64_t marker = 0, max_parts = 1000;
  if (const auto* v = r.target.Query("part-number-marker")) {
    if (!ParseNonNegative(*v, &marker) || marker > 10000) {
      return Fail(r, apierror::Make(apierror::kInvalidArgument));
    }
  }
  if (const auto* v = r.target.Query("max-parts")) {
    if (!ParseNonNegative(*v, &max_parts)) {
      return Fail(r, apierror::Make(apierror::kInvalidArgument));
    }
    // A large page size is lowered, not refused: max-parts=5000 asks the layer for 1000, and the
    // answer's MaxParts says 1000 too. A 0 is passed on as it is.
    max_parts = std::min<int64_t>(max_parts, 1000);
  }
  auto list = layer_->ListObjectParts(r.ctx(), r.bucket(), r.key(), *id, static_cast<int>(marker),
                                      static_cast<int>(max_parts));
  if (!list) return Fail(r, list.error());
  XmlWriter w;
  w.Open("ListPartsResult", true);
  w.Element("Bucket", r.bucket());
  w.Element("Key", r.key());
  w.Element("UploadId", *id);
  w.Open("Initiator");
  w.Element("ID", "kuvra");
  w.Element("DisplayName", "kuvra");
  w.Close();
  WriteOwner(w);
  w.Element("StorageClass", list->storage_class.empty() ? "STANDARD" : list->storage_class);
  // The marker and MaxParts repeat the parsed request values, not the layer's copies in the list.
  // The next marker and the truncation flag do come from the layer, which must set them for a
  // client to page on.
  w.Element("PartNumberMarker", std::to_string(marker));
  w.Element("NextPartNumberMarker", std::to_string(list->next_part_number_marker));
  w.Element("MaxParts", std::to_string(max_parts));
  w.Element("IsTruncated", list->is_truncated ? "true" : "false");
  for (const auto& p : list->parts) {
    w.Open("Part");
    w.Element("PartNumber", std::to_string(p.part_number));
    w.Element("LastModified", Iso8601(p.last_modified));
    w.Element("ETag", Quote(p.etag));
    w.Element("Size", std::to_string(p.size));
    w.Close();
  }
  SendXml(r, 200, w.Take());
}

}  // namespace kuvra::platform::s3
