// The listing handlers: ListObjects (V1 and V2) and ListMultipartUploads,
// their pages as S3's XML, with keys URL-encoded when asked.
#include "platform/s3/api_internal.h"

#include <algorithm>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

using namespace api_internal;

namespace {

// V1 passes true for owner, V2 passes what fetch-owner asked for. With url set, the key is the one
// field that gets encoded.
void WriteContents(XmlWriter& w, const std::vector<ObjectInfo>& objects, bool url, bool owner) {
  for (const auto& o : objects) {
    w.Open("Contents");
    w.Element("Key", url ? strings::PercentEncode(o.name, true) : o.name);
    w.Element("LastModified", Iso8601(o.mod_time));
    w.Element("ETag", Quote(o.etag));
    w.Element("Size", std::to_string(o.size));
    if (owner) WriteOwner(w);
    w.Element("StorageClass", o.storage_class.empty() ? "STANDARD" : o.storage_class);
    w.Close();
  }
}

void WritePrefixes(XmlWriter& w, const std::vector<std::string>& prefixes,
                   const std::string& delimiter, bool url) {
  // p is a copy because the delimiter may be appended to it. With delimiter "/", "photos" becomes
  // "photos/" while "photos/" stays as it is; an empty delimiter leaves names untouched. The
  // append comes before the encoding, so the added delimiter goes through the encoder with the
  // rest.
  for (auto p : prefixes) {
    if (!delimiter.empty() && !p.ends_with(delimiter)) p += delimiter;
    w.Open("CommonPrefixes");
    w.Element("Prefix", url ? strings::PercentEncode(p, true) : p);
    w.Close();
  }
}

// max-keys=0 asks for nothing, and a prefix longer than any key matches
// nothing: the answer is an empty page that is not truncated (a page of none
// could not advance a marker), once the bucket is known to exist. The layer
// is not asked.
Error CheckEmptyListing(ObjectLayer& layer, const Context& ctx, const std::string& bucket) {
  // The bucket's info is fetched for its error alone. A default Error reads as false in the
  // callers' else-if, and they go on to write the empty page.
  auto info = layer.GetBucketInfo(ctx, bucket);
  return info ? Error() : info.error();
}

}  // namespace

void S3Api::ListObjectsV1(Request& r) {
  auto p = ParseListParams(r.target);
  if (!p) return Fail(r, p.error());
  std::string marker;
  if (const auto* v = r.target.Query("marker")) marker = *v;
  // Starts as an empty success, so that when the layer is skipped the code below writes an
  // ordinary page with no entries.
  Result<ListObjectsInfo> list = ListObjectsInfo{};
  if (p->max_keys > 0 && p->prefix.size() <= kMaxKeyLength) {
    list = layer_->ListObjects(r.ctx(), r.bucket(), p->prefix, marker, p->delimiter, p->max_keys);
  } else if (auto err = CheckEmptyListing(*layer_, r.ctx(), r.bucket())) {
    return Fail(r, err);
  }
  if (!list) return Fail(r, list.error());
  auto enc = [&](const std::string& s) { return p->url ? strings::PercentEncode(s, true) : s; };
  // S3 answers NextMarker only for a listing with a delimiter; without one,
  // clients go on from the page's last key.
  std::string next = list->next_marker;
  // Fills in a marker the layer left empty with the greater, in byte order, of the last key and
  // the last prefix: last key "b.txt" and last prefix "a/" give "b.txt", but with last prefix "c/"
  // the marker is "c/". Taking the smaller would list entries of this page again. Only the last
  // elements are compared, so both lists must be sorted.
  if (list->is_truncated && next.empty()) {
    const std::string* last_key = list->objects.empty() ? nullptr : &list->objects.back().name;
    const std::string* last_prefix = list->prefixes.empty() ? nullptr : &list->prefixes.back();
    if (last_key && (!last_prefix || *last_key > *last_prefix)) {
      next = *last_key;
    } else if (last_prefix) {
      next = *last_prefix;
    }
  }
  XmlWriter w;
  w.Open("ListBucketResult", true);
  w.Element("Name", r.bucket());
  w.Element("Prefix", enc(p->prefix));
  w.Element("Marker", enc(marker));
  w.Element("MaxKeys", std::to_string(p->max_keys));
  if (!p->delimiter.empty()) w.Element("Delimiter", enc(p->delimiter));
  if (p->url) w.Element("EncodingType", "url");
  w.Element("IsTruncated", list->is_truncated ? "true" : "false");
  if (list->is_truncated && !p->delimiter.empty()) w.Element("NextMarker", enc(next));
  WriteContents(w, list->objects, p->url, true);
  WritePrefixes(w, list->prefixes, p->delimiter, p->url);
  SendXml(r, 200, w.Take());
}

void S3Api::ListObjectsV2(Request& r) {
  auto p = ParseListParams(r.target);
  if (!p) return Fail(r, p.error());
  // token_text keeps the token as the client sent it, for the echo in the answer; token holds the
  // decoded bytes for the layer.
  std::string token_text, token, start_after;
  if (const auto* v = r.target.Query("continuation-token")) {
    token_text = *v;
    auto decoded = Base64UrlDecode(*v);
    // A parameter that is present but empty is refused, while an absent one leaves token empty and
    // the listing begins without a token.
    if (!decoded || v->empty()) return Fail(r, apierror::Make(apierror::kInvalidContinuationToken));
    token = *decoded;
  }
  if (const auto* v = r.target.Query("start-after")) start_after = *v;
  bool fetch_owner = false;
  if (const auto* v = r.target.Query("fetch-owner")) fetch_owner = *v == "true";
  Result<ListObjectsV2Info> list = ListObjectsV2Info{};
  if (p->max_keys > 0 && p->prefix.size() <= kMaxKeyLength) {
    list = layer_->ListObjectsV2(r.ctx(), r.bucket(), p->prefix, token, p->delimiter, p->max_keys,
                                 fetch_owner, start_after);
  } else if (auto err = CheckEmptyListing(*layer_, r.ctx(), r.bucket())) {
    return Fail(r, err);
  }
  if (!list) return Fail(r, list.error());
  auto enc = [&](const std::string& s) { return p->url ? strings::PercentEncode(s, true) : s; };
  XmlWriter w;
  w.Open("ListBucketResult", true);
  w.Element("Name", r.bucket());
  w.Element("Prefix", enc(p->prefix));
  if (!start_after.empty()) w.Element("StartAfter", enc(start_after));
  // Keys and common prefixes count alike: three objects and two prefixes give 5.
  w.Element("KeyCount", std::to_string(list->objects.size() + list->prefixes.size()));
  w.Element("MaxKeys", std::to_string(p->max_keys));
  if (!p->delimiter.empty()) w.Element("Delimiter", enc(p->delimiter));
  if (p->url) w.Element("EncodingType", "url");
  w.Element("IsTruncated", list->is_truncated ? "true" : "false");
  if (!token_text.empty()) w.Element("ContinuationToken", token_text);
  // The layer's token is raw bytes that XML or a query string might not carry, so it leaves as
  // URL-safe Base64, the inverse of the decoding done on the way in.
  if (list->is_truncated && !list->next_continuation_token.empty()) {
    w.Element("NextContinuationToken", Base64UrlEncode(list->next_continuation_token));
  }
  WriteContents(w, list->objects, p->url, fetch_owner);
  WritePrefixes(w, list->prefixes, p->delimiter, p->url);
  SendXml(r, 200, w.Take());
}

void S3Api::ListUploads(Request& r) {
  // Makes an absent parameter and an empty one look the same to the layer.
  auto get = [&](const char* name) {
    const auto* v = r.target.Query(name);
    return v ? *v : std::string();
  };
  int max_uploads = 1000;
  if (const auto* v = r.target.Query("max-uploads")) {
    int64_t n;
    if (!ParseNonNegative(*v, &n)) return Fail(r, apierror::Make(apierror::kInvalidArgument));
    // The cap is applied in 64 bits before the cast: 4294967297 becomes 1000, where casting first
    // would wrap to 1. Zero passes through and the layer is called with it, unlike in the object
    // listings.
    max_uploads = static_cast<int>(std::min<int64_t>(n, 1000));
  }
  auto list = layer_->ListMultipartUploads(r.ctx(), r.bucket(), get("prefix"), get("key-marker"),
                                           get("upload-id-marker"), get("delimiter"),
                                           max_uploads);
  if (!list) return Fail(r, list.error());
  XmlWriter w;
  w.Open("ListMultipartUploadsResult", true);
  w.Element("Bucket", r.bucket());
  w.Element("KeyMarker", list->key_marker);
  w.Element("UploadIdMarker", list->upload_id_marker);
  w.Element("NextKeyMarker", list->next_key_marker);
  w.Element("NextUploadIdMarker", list->next_upload_id_marker);
  w.Element("MaxUploads", std::to_string(max_uploads));
  w.Element("IsTruncated", list->is_truncated ? "true" : "false");
  for (const auto& u : list->uploads) {
    w.Open("Upload");
    w.Element("Key", u.object);
    w.Element("UploadId", u.upload_id);
    w.Element("Initiated", Iso8601(u.initiated));
    w.Element("StorageClass", "STANDARD");
    w.Close();
  }
  WritePrefixes(w, list->common_prefixes, list->delimiter, false);
  SendXml(r, 200, w.Take());
}

}  // namespace kuvra::platform::s3
