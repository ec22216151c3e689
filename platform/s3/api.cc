#include "platform/s3/api.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/s3/apierror/apierror.h"
#include "platform/s3/auth/digest.h"
#include "platform/s3/errors.h"
#include "platform/s3/request_target.h"
#include "platform/s3/xml.h"

namespace kuvra::platform::s3 {

namespace {

constexpr int64_t kMaxObjectSize = int64_t{5} << 30;  // one PUT: 5 GiB
constexpr int64_t kMaxPartSize = int64_t{5} << 30;
constexpr size_t kMaxUserMetadata = 2048;

const apierror::ApiError kPreconditionFailed{
    "PreconditionFailed", "At least one of the pre-conditions you specified did not hold", 412};
const apierror::ApiError kNotModified{"NotModified", "Not Modified", 304};

std::string Iso8601(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  if (ms < 0 && ms % 1000) --secs;
  tm g;
  gmtime_r(&secs, &g);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", g.tm_year + 1900,
                g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec,
                static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

std::string Rfc1123(Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm g;
  gmtime_r(&secs, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::optional<Time> ParseHttpDate(const std::string& s) {
  tm g{};
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                          "%a %b %d %H:%M:%S %Y"}) {
    g = tm{};
    const char* end = strptime(s.c_str(), fmt, &g);
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&g));
  }
  return std::nullopt;
}

std::string Quote(std::string_view etag) { return fmt::format("\"{}\"", etag); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the body comes in aws-chunked framing (its payload length is then
// x-amz-decoded-content-length).
bool IsAwsChunked(const HttpRequest& http) {
  const auto* mode = http.Header("x-amz-content-sha256");
  return mode && mode->starts_with("STREAMING-");
}

// Whether a PUT or part upload declares its size: a Content-Length, or an
// aws-chunked body (sent with HTTP chunked transfer) that names its decoded
// length. A plain chunked body of unknown size is refused, as S3 does.
bool DeclaresSize(const HttpRequest& http) {
  if (http.content_length) return true;
  return http.chunked && IsAwsChunked(http) && http.Header("x-amz-decoded-content-length");
}

bool ParseNonNegative(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out >= 0;
}

// Standard headers kept in the metadata map under their lower-case names.
constexpr std::string_view kStoredHeaders[] = {"cache-control", "content-disposition",
                                               "content-encoding", "content-language", "expires"};
// Their answer spelling.
constexpr std::string_view kStoredHeaderNames[] = {"Cache-Control", "Content-Disposition",
                                                   "Content-Encoding", "Content-Language",
                                                   "Expires"};

// Sub-resources S3 offers that this framework does not.
constexpr std::string_view kUnsupportedSubresources[] = {
    "accelerate", "analytics",  "cors",          "encryption",  "intelligent-tiering",
    "inventory",  "legal-hold", "lifecycle",     "logging",     "metrics",
    "notification", "object-lock", "ownershipControls", "publicAccessBlock", "replication",
    "requestPayment", "restore", "retention",    "select",      "tagging",
    "torrent",    "versioning", "versions",      "website",     "attributes"};

// An MD5 of concatenated part digests, "-N": S3's ETag of a multipart object,
// when every part ETag is an MD5 in hex; else "".
std::string MultipartETag(const std::vector<CompletePart>& parts) {
  std::vector<std::string> etags;
  for (const auto& p : parts) etags.push_back(p.etag);
  return auth::MultipartETag(etags);
}

}  // namespace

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

S3Api::S3Api(ObjectLayer* layer, RequestAuthenticator* auth, ApiOptions options)
    : layer_(layer), auth_(auth), options_(std::move(options)) {
  if (!options_.log_error) {
    options_.log_error = [](const std::string& id, const std::string& what, const Error& err) {
      log::L().Named("s3").Error("request failed", log::String("request-id", id),
                                 log::String("request", what), log::Err(err));
    };
  }
}

S3Api::~S3Api() = default;

void S3Api::Refuse(Exchange& ex, int status, std::string_view code, std::string_view message) {
  WriteErrorAnswer(ex, status, code, message);
}

void S3Api::SendXml(Request& r, int status, const std::string& body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/xml");
  if (r.ex.WriteHeader(status, headers, static_cast<int64_t>(body.size()))) return;
  r.ex.BodyWriter().Write(io::AsBytes(body));
}

void S3Api::SendEmpty(Request& r, int status, HeaderList headers) {
  r.ex.WriteHeader(status, headers, 0);
}

void S3Api::Fail(Request& r, const Error& err) {
  if (r.ex.HeaderSent() && !r.ex.Retract()) {
    // Bytes of a good answer are on the wire already: only closing the
    // connection tells the client.
    options_.log_error(r.ex.RequestID(),
                       fmt::format("{} {}: answer cut short", r.http.method, r.resource), err);
    r.ex.CloseAfter();
    return;
  }
  apierror::ApiError api = ToApiError(err);
  if (api.status >= 500 && api.code == apierror::kInternalError.code) {
    options_.log_error(r.ex.RequestID(), fmt::format("{} {}", r.http.method, r.resource), err);
    api = apierror::kInternalError;
  }
  HeaderList headers{{"Content-Type", "application/xml"}};
  if (const auto* range = err.Find<InvalidRangeError>()) {
    headers.emplace_back("Content-Range", fmt::format("bytes */{}", range->resource_size));
  }
  bool head = r.http.method == "HEAD";
  if (api.status == 304) {
    r.ex.WriteHeader(304, {}, 0);
    return;
  }
  std::string body = ErrorXml(api.code, api.message, r.resource, r.ex.RequestID(),
                              r.bucket(), r.key());
  if (r.ex.WriteHeader(api.status, headers, static_cast<int64_t>(body.size()), head)) return;
  if (!head) r.ex.BodyWriter().Write(io::AsBytes(body));
}

void S3Api::Serve(Exchange& ex) {
  const HttpRequest& http = ex.Request();
  auto target = ParseTarget(http.raw_path, http.raw_query);
  Request r{ex, http, {}, {}, {}};
  if (!target) {
    r.resource = http.raw_path;
    Fail(r, target.error());
    return;
  }
  r.target = std::move(*target);
  r.resource = "/" + r.target.bucket + (r.target.key.empty() ? "" : "/" + r.target.key);
  auto auth = auth_->Authenticate(http);
  if (!auth) {
    Fail(r, auth.error());
    return;
  }
  r.auth = std::move(*auth);
  Route(r);
}

void S3Api::Route(Request& r) {
  const std::string& m = r.http.method;
  const Target& t = r.target;
  for (auto sub : kUnsupportedSubresources) {
    if (t.Has(sub)) return Fail(r, NotImplemented());
  }
  if (t.bucket.empty()) {
    if (m == "GET") return ListBuckets(r);
    return Fail(r, apierror::Make(apierror::kMethodNotAllowed));
  }
  if (t.key.empty()) {
    if (t.Has("policy")) return BucketPolicy(r);
    if (m == "GET") {
      if (t.Has("location")) return GetBucketLocation(r);
      if (t.Has("acl")) return GetAcl(r);
      if (t.Has("uploads")) return ListUploads(r);
      const std::string* lt = t.Query("list-type");
      if (lt && *lt == "2") return ListObjectsV2(r);
      return ListObjectsV1(r);
    }
    if (m == "PUT") {
      if (t.Has("acl")) return Fail(r, NotImplemented());
      return CreateBucket(r);
    }
    if (m == "HEAD") return HeadBucket(r);
    if (m == "DELETE") return DeleteBucket(r);
    if (m == "POST" && t.Has("delete")) return DeleteObjects(r);
    return Fail(r, apierror::Make(apierror::kMethodNotAllowed));
  }
  if (m == "GET") {
    if (t.Has("uploadId")) return ListParts(r);
    if (t.Has("acl")) return GetAcl(r);
    return GetObject(r, false);
  }
  if (m == "HEAD") return GetObject(r, true);
  if (m == "PUT") {
    if (t.Has("acl")) return Fail(r, NotImplemented());
    if (t.Has("uploadId") || t.Has("partNumber")) return UploadPart(r);
    if (r.Header("x-amz-copy-source")) return CopyObject(r);
    return PutObject(r);
  }
  if (m == "POST") {
    if (t.Has("uploads")) return CreateUpload(r);
    if (t.Has("uploadId")) return CompleteUpload(r);
    return Fail(r, NotImplemented());
  }
  if (m == "DELETE") {
    if (t.Has("uploadId")) return AbortUpload(r);
    return DeleteObject(r);
  }
  return Fail(r, apierror::Make(apierror::kMethodNotAllowed));
}

// ----- request bodies ---------------------------------------------------------

Result<std::unique_ptr<HashReader>> S3Api::BodyReader(Request& r, int64_t* declared) {
  int64_t raw_length = -1;
  if (r.http.content_length) {
    raw_length = static_cast<int64_t>(*r.http.content_length);
  } else if (!r.http.chunked) {
    raw_length = 0;
  }
  int64_t length = raw_length;
  if (const auto* d = r.Header("x-amz-decoded-content-length")) {
    int64_t decoded;
    if (!ParseNonNegative(*d, &decoded)) return apierror::Make(apierror::kInvalidArgument);
    // Only aws-chunked bodies are read to their decoded length; a plain
    // body is read to its Content-Length, whatever else it names.
    if (IsAwsChunked(r.http)) length = decoded;
  }
  *declared = length;
  return auth_->NewBodyReader(r.ex.Body(), *r.auth, r.http, raw_length);
}

Result<std::string> S3Api::ReadSmallBody(Request& r, size_t limit) {
  if (r.http.content_length && *r.http.content_length > limit) {
    return apierror::Make(apierror::kMalformedXML);  // S3 answers oversized XML bodies this way
  }
  int64_t declared;
  KUVRA_ASSIGN_OR_RETURN(auto reader, BodyReader(r, &declared));
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = reader->Read(io::ByteSpan(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    body.append(buf, n);
    if (body.size() > limit) return apierror::Make(apierror::kMalformedXML);
    if (err.Is(io::ErrEOF)) break;
    if (err) return err;
  }
  return body;
}

// ----- service and buckets ---------------------------------------------------------

namespace {
void WriteOwner(XmlWriter& w) {
  w.Open("Owner");
  w.Element("ID", "kuvra");
  w.Element("DisplayName", "kuvra");
  w.Close();
}
}  // namespace

void S3Api::ListBuckets(Request& r) {
  auto buckets = layer_->ListBuckets(r.ctx());
  if (!buckets) return Fail(r, buckets.error());
  XmlWriter w;
  w.Open("ListAllMyBucketsResult", true);
  WriteOwner(w);
  w.Open("Buckets");
  for (const auto& b : *buckets) {
    w.Open("Bucket");
    w.Element("Name", b.name);
    w.Element("CreationDate", Iso8601(b.created));
    w.Close();
  }
  w.Close();
  SendXml(r, 200, w.Take());
}

void S3Api::CreateBucket(Request& r) {
  if (!IsValidBucketName(r.bucket())) return Fail(r, BucketNameInvalid(r.bucket()));
  auto body = ReadSmallBody(r, 64 * 1024);
  if (!body) return Fail(r, body.error());
  auto location = ParseLocationConstraint(*body);
  if (!location) return Fail(r, location.error());
  if (auto err = layer_->MakeBucketWithLocation(r.ctx(), r.bucket(), *location)) {
    return Fail(r, err);
  }
  SendEmpty(r, 200, {{"Location", "/" + r.bucket()}});
}

void S3Api::HeadBucket(Request& r) {
  auto info = layer_->GetBucketInfo(r.ctx(), r.bucket());
  if (!info) return Fail(r, info.error());
  SendEmpty(r, 200, {{"x-amz-bucket-region", "us-east-1"}});
}

void S3Api::DeleteBucket(Request& r) {
  if (auto err = layer_->DeleteBucket(r.ctx(), r.bucket())) return Fail(r, err);
  SendEmpty(r, 204);
}

void S3Api::GetBucketLocation(Request& r) {
  auto info = layer_->GetBucketInfo(r.ctx(), r.bucket());
  if (!info) return Fail(r, info.error());
  XmlWriter w;
  w.Open("LocationConstraint", true);
  SendXml(r, 200, w.Take());
}

void S3Api::GetAcl(Request& r) {
  // Only the owner's full control exists: answer it for what exists.
  if (r.key().empty()) {
    auto info = layer_->GetBucketInfo(r.ctx(), r.bucket());
    if (!info) return Fail(r, info.error());
  } else {
    auto info = layer_->GetObjectInfo(r.ctx(), r.bucket(), r.key());
    if (!info) return Fail(r, info.error());
  }
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy xmlns=\"" +
      std::string(kS3Namespace) +
      "\"><Owner><ID>kuvra</ID><DisplayName>kuvra</DisplayName></Owner><AccessControlList>"
      "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:type=\"CanonicalUser\"><ID>kuvra</ID><DisplayName>kuvra</DisplayName></Grantee>"
      "<Permission>FULL_CONTROL</Permission></Grant></AccessControlList></AccessControlPolicy>";
  SendXml(r, 200, body);
}

void S3Api::BucketPolicy(Request& r) {
  const std::string& m = r.http.method;
  if (m == "GET") {
    auto policy = layer_->GetBucketPolicy(r.ctx(), r.bucket());
    if (!policy) return Fail(r, policy.error());
    if (r.ex.WriteHeader(200, {{"Content-Type", "application/json"}},
                         static_cast<int64_t>(policy->size()))) {
      return;
    }
    r.ex.BodyWriter().Write(io::AsBytes(*policy));
    return;
  }
  if (m == "PUT") {
    auto body = ReadSmallBody(r, 20 * 1024);
    if (!body) return Fail(r, body.error());
    if (auto err = layer_->SetBucketPolicy(r.ctx(), r.bucket(), *body)) return Fail(r, err);
    return SendEmpty(r, 204);
  }
  if (m == "DELETE") {
    if (auto err = layer_->DeleteBucketPolicy(r.ctx(), r.bucket())) return Fail(r, err);
    return SendEmpty(r, 204);
  }
  Fail(r, apierror::Make(apierror::kMethodNotAllowed));
}

// ----- listings ---------------------------------------------------------

namespace {

struct ListParams {
  std::string prefix, delimiter, encoding;
  int max_keys = 1000;
  bool url = false;
};

Result<ListParams> ParseListParams(const Target& t) {
  ListParams p;
  if (const auto* v = t.Query("prefix")) p.prefix = *v;
  if (const auto* v = t.Query("delimiter")) p.delimiter = *v;
  if (const auto* v = t.Query("encoding-type")) {
    if (ToLower(*v) != "url") return apierror::Make(apierror::kInvalidEncodingType);
    p.url = true;
  }
  if (const auto* v = t.Query("max-keys")) {
    int64_t n;
    if (!ParseNonNegative(*v, &n) || n > 2147483647) {
      return apierror::Make(apierror::kInvalidMaxKeys);
    }
    p.max_keys = static_cast<int>(std::min<int64_t>(n, 1000));
  }
  return p;
}

void WriteContents(XmlWriter& w, const std::vector<ObjectInfo>& objects, bool url, bool owner) {
  for (const auto& o : objects) {
    w.Open("Contents");
    w.Element("Key", url ? UrlEncode(o.name, true) : o.name);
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
  for (auto p : prefixes) {
    if (!delimiter.empty() && !p.ends_with(delimiter)) p += delimiter;
    w.Open("CommonPrefixes");
    w.Element("Prefix", url ? UrlEncode(p, true) : p);
    w.Close();
  }
}

// max-keys=0 asks for nothing: the answer is an empty page that is not
// truncated (a page of none could not advance a marker), once the bucket is
// known to exist. The layer is not asked.
Error CheckEmptyListing(ObjectLayer& layer, const Context& ctx, const std::string& bucket) {
  auto info = layer.GetBucketInfo(ctx, bucket);
  return info ? Error() : info.error();
}

}  // namespace

void S3Api::ListObjectsV1(Request& r) {
  auto p = ParseListParams(r.target);
  if (!p) return Fail(r, p.error());
  std::string marker;
  if (const auto* v = r.target.Query("marker")) marker = *v;
  Result<ListObjectsInfo> list = ListObjectsInfo{};
  if (p->max_keys > 0) {
    list = layer_->ListObjects(r.ctx(), r.bucket(), p->prefix, marker, p->delimiter, p->max_keys);
  } else if (auto err = CheckEmptyListing(*layer_, r.ctx(), r.bucket())) {
    return Fail(r, err);
  }
  if (!list) return Fail(r, list.error());
  auto enc = [&](const std::string& s) { return p->url ? UrlEncode(s, true) : s; };
  // S3 answers NextMarker only for a listing with a delimiter; without one,
  // clients go on from the page's last key.
  std::string next = list->next_marker;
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
  std::string token_text, token, start_after;
  if (const auto* v = r.target.Query("continuation-token")) {
    token_text = *v;
    auto decoded = Base64UrlDecode(*v);
    if (!decoded || v->empty()) return Fail(r, apierror::Make(apierror::kInvalidContinuationToken));
    token = *decoded;
  }
  if (const auto* v = r.target.Query("start-after")) start_after = *v;
  bool fetch_owner = false;
  if (const auto* v = r.target.Query("fetch-owner")) fetch_owner = *v == "true";
  Result<ListObjectsV2Info> list = ListObjectsV2Info{};
  if (p->max_keys > 0) {
    list = layer_->ListObjectsV2(r.ctx(), r.bucket(), p->prefix, token, p->delimiter, p->max_keys,
                                 fetch_owner, start_after);
  } else if (auto err = CheckEmptyListing(*layer_, r.ctx(), r.bucket())) {
    return Fail(r, err);
  }
  if (!list) return Fail(r, list.error());
  auto enc = [&](const std::string& s) { return p->url ? UrlEncode(s, true) : s; };
  XmlWriter w;
  w.Open("ListBucketResult", true);
  w.Element("Name", r.bucket());
  w.Element("Prefix", enc(p->prefix));
  if (!start_after.empty()) w.Element("StartAfter", enc(start_after));
  w.Element("KeyCount", std::to_string(list->objects.size() + list->prefixes.size()));
  w.Element("MaxKeys", std::to_string(p->max_keys));
  if (!p->delimiter.empty()) w.Element("Delimiter", enc(p->delimiter));
  if (p->url) w.Element("EncodingType", "url");
  w.Element("IsTruncated", list->is_truncated ? "true" : "false");
  if (!token_text.empty()) w.Element("ContinuationToken", token_text);
  if (list->is_truncated && !list->next_continuation_token.empty()) {
    w.Element("NextContinuationToken", Base64UrlEncode(list->next_continuation_token));
  }
  WriteContents(w, list->objects, p->url, fetch_owner);
  WritePrefixes(w, list->prefixes, p->delimiter, p->url);
  SendXml(r, 200, w.Take());
}

void S3Api::ListUploads(Request& r) {
  auto get = [&](const char* name) {
    const auto* v = r.target.Query(name);
    return v ? *v : std::string();
  };
  int max_uploads = 1000;
  if (const auto* v = r.target.Query("max-uploads")) {
    int64_t n;
    if (!ParseNonNegative(*v, &n)) return Fail(r, apierror::Make(apierror::kInvalidArgument));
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

// ----- multi-delete ---------------------------------------------------------

void S3Api::DeleteObjects(Request& r) {
  auto body = ReadSmallBody(r, 2 * 1024 * 1024);
  if (!body) return Fail(r, body.error());
  auto req = ParseDeleteRequest(*body);
  if (!req) return Fail(r, req.error());
  const auto& keys = req->keys;
  std::vector<Error> results(keys.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < keys.size();) {
      if (keys[i].size() > 1024) {
        results[i] = apierror::Make(apierror::kKeyTooLongError);
      } else if (keys[i].empty() || !IsValidUtf8(keys[i])) {
        results[i] = apierror::Make(apierror::kInvalidArgument);
      } else {
        results[i] = layer_->DeleteObject(r.ctx(), r.bucket(), keys[i]);
        if (IsKind(results[i], BucketObjectKind::kObjectNotFound)) results[i] = {};
      }
    }
  };
  {
    size_t n = std::min<size_t>(std::max(1, options_.delete_parallelism), keys.size());
    std::vector<std::jthread> workers;
    for (size_t i = 1; i < n; ++i) workers.emplace_back(work);
    work();
  }
  XmlWriter w;
  w.Open("DeleteResult", true);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!results[i]) {
      if (req->quiet) continue;
      w.Open("Deleted");
      w.Element("Key", keys[i]);
      w.Close();
      continue;
    }
    apierror::ApiError api = ToApiError(results[i]);
    if (api.code == apierror::kInternalError.code) {
      options_.log_error(r.ex.RequestID(), "delete " + keys[i], results[i]);
      api = apierror::kInternalError;
    }
    w.Open("Error");
    w.Element("Key", keys[i]);
    w.Element("Code", api.code);
    w.Element("Message", api.message);
    w.Close();
  }
  SendXml(r, 200, w.Take());
}

// ----- objects ---------------------------------------------------------

namespace {

// The metadata map of a PUT, copy with REPLACE or multipart creation.
Result<Metadata> MetadataFromHeaders(const HttpRequest& http) {
  Metadata md;
  size_t user_bytes = 0;
  for (const auto& [name, value] : http.headers) {
    if (name.starts_with("x-amz-meta-")) {
      user_bytes += name.size() - 11 + value.size();
      auto& slot = md[name];
      slot = slot.empty() ? value : slot + "," + value;
    }
  }
  if (user_bytes > kMaxUserMetadata) return apierror::Make(apierror::kMetadataTooLarge);
  if (const auto* ct = http.Header("content-type")) md["content-type"] = *ct;
  for (auto h : kStoredHeaders) {
    const auto* v = http.Header(h);
    if (!v) continue;
    if (h == "content-encoding") {
      // aws-chunked is the transfer's framing, not the object's coding.
      std::string kept;
      size_t pos = 0;
      while (pos <= v->size()) {
        size_t comma = v->find(',', pos);
        if (comma == std::string::npos) comma = v->size();
        std::string part = v->substr(pos, comma - pos);
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        while (!part.empty() && part.back() == ' ') part.pop_back();
        if (!part.empty() && ToLower(part) != "aws-chunked") {
          kept += kept.empty() ? part : "," + part;
        }
        pos = comma + 1;
      }
      if (!kept.empty()) md[std::string(h)] = kept;
      continue;
    }
    md[std::string(h)] = *v;
  }
  return md;
}

// The object's headers for GET and HEAD.
HeaderList ObjectHeaders(const ObjectInfo& info, const Target& t) {
  HeaderList h;
  std::string ct = info.content_type;
  if (ct.empty()) {
    auto it = info.user_defined.find("content-type");
    ct = it != info.user_defined.end() ? it->second : "binary/octet-stream";
  }
  h.emplace_back("Content-Type", ct);
  h.emplace_back("ETag", Quote(info.etag));
  h.emplace_back("Last-Modified", Rfc1123(info.mod_time));
  h.emplace_back("Accept-Ranges", "bytes");
  for (size_t i = 0; i < std::size(kStoredHeaders); ++i) {
    auto it = info.user_defined.find(std::string(kStoredHeaders[i]));
    if (it != info.user_defined.end()) h.emplace_back(kStoredHeaderNames[i], it->second);
  }
  if (!info.content_encoding.empty()) {
    bool have = false;
    for (auto& [k, v] : h) have |= k == "Content-Encoding";
    if (!have) h.emplace_back("Content-Encoding", info.content_encoding);
  }
  for (const auto& [k, v] : info.user_defined) {
    // A stored key that is no valid header name is left out where headers
    // are written.
    if (k.starts_with("x-amz-meta-")) h.emplace_back(k, v);
  }
  // response-* overrides of a signed request.
  static constexpr std::pair<std::string_view, std::string_view> kOverrides[] = {
      {"response-content-type", "Content-Type"},
      {"response-content-language", "Content-Language"},
      {"response-expires", "Expires"},
      {"response-cache-control", "Cache-Control"},
      {"response-content-disposition", "Content-Disposition"},
      {"response-content-encoding", "Content-Encoding"}};
  for (auto [q, name] : kOverrides) {
    const auto* v = t.Query(q);
    if (!v) continue;
    bool replaced = false;
    for (auto& [k, val] : h) {
      if (k == name) {
        val = *v;
        replaced = true;
      }
    }
    if (!replaced) h.emplace_back(std::string(name), *v);
  }
  return h;
}

bool EtagListMatches(const std::string& list, const std::string& etag) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(pos, comma - pos);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.starts_with("W/")) item = item.substr(2);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      item = item.substr(1, item.size() - 2);
    }
    if (item == "*" || item == etag) return true;
    pos = comma + 1;
  }
  return false;
}

// Checks If-Match, If-None-Match, If-Modified-Since and If-Unmodified-Since.
Error CheckConditions(const HttpRequest& http, const ObjectInfo& info, std::string_view prefix) {
  auto header = [&](std::string_view name) { return http.Header(std::string(prefix) + std::string(name)); };
  const auto* im = header("if-match");
  const auto* inm = header("if-none-match");
  if (im && !EtagListMatches(*im, info.etag)) return apierror::Make(kPreconditionFailed);
  if (!im) {
    if (const auto* ius = header("if-unmodified-since")) {
      auto t = ParseHttpDate(*ius);
      if (t && std::chrono::floor<std::chrono::seconds>(info.mod_time) > *t) {
        return apierror::Make(kPreconditionFailed);
      }
    }
  }
  bool read = http.method == "GET" || http.method == "HEAD";
  if (inm && EtagListMatches(*inm, info.etag)) {
    return apierror::Make(read && prefix.empty() ? kNotModified : kPreconditionFailed);
  }
  if (!inm) {
    if (const auto* ims = header("if-modified-since")) {
      auto t = ParseHttpDate(*ims);
      if (t && std::chrono::floor<std::chrono::seconds>(info.mod_time) <= *t) {
        return apierror::Make(read && prefix.empty() ? kNotModified : kPreconditionFailed);
      }
    }
  }
  return {};
}

}  // namespace

void S3Api::GetObject(Request& r, bool head) {
  auto info = layer_->GetObjectInfo(r.ctx(), r.bucket(), r.key());
  if (!info) return Fail(r, info.error());
  if (auto err = CheckConditions(r.http, *info, "")) {
    if (ToApiError(err).status == 304) {
      // Not Modified still names the version the client has.
      r.ex.WriteHeader(304, {{"ETag", Quote(info->etag)}, {"Last-Modified", Rfc1123(info->mod_time)}},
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
        headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", range.first,
                                         range.first + range.length - 1, info->size));
    }
  }
  if (auto err = r.ex.WriteHeader(status, headers, range.length, head)) return;
  if (head || range.length == 0) return;
  auto err = layer_->GetObject(r.ctx(), r.bucket(), r.key(), range.first, range.length,
                               r.ex.BodyWriter(), info->etag);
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
  if (!info) return Fail(r, info.error());
  std::string etag = info->etag.empty() ? (*reader)->MD5Hex() : info->etag;
  SendEmpty(r, 200, {{"ETag", Quote(etag)}});
}

namespace {

// "bucket/key" of x-amz-copy-source, decoded, without a version.
Result<std::pair<std::string, std::string>> ParseCopySource(const std::string& header) {
  std::string_view v = header;
  auto q = v.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = v.substr(q + 1);
    v = v.substr(0, q);
    if (query.starts_with("versionId=") && query != "versionId=null") {
      return NotImplemented();
    }
  }
  auto decoded = PercentDecode(v, false);
  if (!decoded) return apierror::Make(apierror::kInvalidCopySource);
  std::string s = *decoded;
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  auto slash = s.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == s.size()) {
    return apierror::Make(apierror::kInvalidCopySource);
  }
  std::string key = s.substr(slash + 1);
  if (key.size() > 1024) return apierror::Make(apierror::kKeyTooLongError);
  if (!IsValidUtf8(key)) return apierror::Make(apierror::kInvalidCopySource);
  return std::make_pair(s.substr(0, slash), key);
}

}  // namespace

void S3Api::CopyObject(Request& r) {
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
  if (src_bucket == r.bucket() && src_key == r.key() && directive == MetadataDirective::kCopy) {
    return Fail(r, apierror::Make(apierror::kInvalidCopyDest));
  }
  auto src_info = layer_->GetObjectInfo(r.ctx(), src_bucket, src_key);
  if (!src_info) return Fail(r, src_info.error());
  if (auto err = CheckConditions(r.http, *src_info, "x-amz-copy-source-")) return Fail(r, err);
  ObjectInfo info = *src_info;
  if (directive == MetadataDirective::kReplace) {
    auto md = MetadataFromHeaders(r.http);
    if (!md) return Fail(r, md.error());
    auto ct = md->find("content-type");
    info.content_type = ct != md->end() ? ct->second : "";
    info.user_defined = std::move(*md);
  } else if (!info.content_type.empty() && !info.user_defined.contains("content-type")) {
    info.user_defined["content-type"] = info.content_type;
  }
  if (!r.ex.BodyDone()) {
    // A copy carries no body; drain what a client may have sent anyway.
    auto body = ReadSmallBody(r, 0);
    if (!body) return Fail(r, apierror::Make(apierror::kUnexpectedContent));
  }
  RunLong(r, [&]() -> Result<std::string> {
    auto out = layer_->CopyObject(r.ctx(), src_bucket, src_key, r.bucket(), r.key(), info,
                                  directive);
    if (!out) return out.error();
    XmlWriter w;
    w.Open("CopyObjectResult", true);
    w.Element("LastModified", Iso8601(out->mod_time));
    w.Element("ETag", Quote(out->etag.empty() ? src_info->etag : out->etag));
    return w.Take();
  });
}

void S3Api::DeleteObject(Request& r) {
  auto err = layer_->DeleteObject(r.ctx(), r.bucket(), r.key());
  if (err && !IsKind(err, BucketObjectKind::kObjectNotFound)) return Fail(r, err);
  SendEmpty(r, 204);
}

// ----- multipart ---------------------------------------------------------

namespace {
Result<std::string> UploadId(const Target& t) {
  const auto* id = t.Query("uploadId");
  if (!id || id->empty()) return apierror::Make(apierror::kNoSuchUpload);
  return *id;
}
}  // namespace

void S3Api::CreateUpload(Request& r) {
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
  if (!pn || !ParseNonNegative(*pn, &part) || part < 1 || part > 10000) {
    return Fail(r, apierror::Make(apierror::kInvalidPartNumber));
  }
  if (const auto* src_header = r.Header("x-amz-copy-source")) {
    auto src = ParseCopySource(*src_header);
    if (!src) return Fail(r, src.error());
    auto src_info = layer_->GetObjectInfo(r.ctx(), src->first, src->second);
    if (!src_info) return Fail(r, src_info.error());
    ByteRange range{0, src_info->size};
    if (const auto* rh = r.Header("x-amz-copy-source-range")) {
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
  if (!info) return Fail(r, info.error());
  std::string etag = info->etag.empty() ? (*reader)->MD5Hex() : info->etag;
  SendEmpty(r, 200, {{"ETag", Quote(etag)}});
}

void S3Api::CompleteUpload(Request& r) {
  auto id = UploadId(r.target);
  if (!id) return Fail(r, id.error());
  auto body = ReadSmallBody(r, 4 * 1024 * 1024);
  if (!body) return Fail(r, body.error());
  auto parts = ParseCompleteMultipartUpload(*body);
  if (!parts) return Fail(r, parts.error());
  for (size_t i = 1; i < parts->size(); ++i) {
    if ((*parts)[i].part_number <= (*parts)[i - 1].part_number) {
      return Fail(r, apierror::Make(apierror::kInvalidPartOrder));
    }
  }
  std::string fallback_etag = MultipartETag(*parts);
  RunLong(r, [&]() -> Result<std::string> {
    auto info = layer_->CompleteMultipartUpload(r.ctx(), r.bucket(), r.key(), *id, *parts);
    if (!info) return info.error();
    XmlWriter w;
    w.Open("CompleteMultipartUploadResult", true);
    std::string host = r.Header("host") ? *r.Header("host") : "localhost";
    w.Element("Location", fmt::format("http://{}/{}/{}", host, r.bucket(),
                                      UrlEncode(r.key(), true)));
    w.Element("Bucket", r.bucket());
    w.Element("Key", r.key());
    w.Element("ETag", Quote(info->etag.empty() ? fallback_etag : info->etag));
    return w.Take();
  });
}

void S3Api::AbortUpload(Request& r) {
  auto id = UploadId(r.target);
  if (!id) return Fail(r, id.error());
  if (auto err = layer_->AbortMultipartUpload(r.ctx(), r.bucket(), r.key(), *id)) {
    return Fail(r, err);
  }
  SendEmpty(r, 204);
}

void S3Api::ListParts(Request& r) {
  auto id = UploadId(r.target);
  if (!id) return Fail(r, id.error());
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

// ----- long operations ---------------------------------------------------------

void S3Api::RunLong(Request& r, const std::function<Result<std::string>()>& op) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> result = Error::New("not run");
  std::jthread worker([&] {
    auto out = op();
    std::lock_guard lock(mu);
    result = std::move(out);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (cv.wait_for(lock, options_.keepalive_after, [&] { return done; })) {
    lock.unlock();
    worker.join();
    if (!result) return Fail(r, result.error());
    return SendXml(r, 200, *result);
  }
  // Long: commit to 200 and keep the client's read time-out from firing.
  static constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  bool alive = !r.ex.WriteHeader(200, {{"Content-Type", "application/xml"}}, -1);
  if (alive) {
    alive = !r.ex.BodyWriter().Write(io::AsBytes(kDecl)).err && !r.ex.Flush();
  }
  while (!cv.wait_for(lock, options_.keepalive_interval, [&] { return done; })) {
    if (!alive) continue;
    lock.unlock();
    alive = !r.ex.BodyWriter().Write(io::AsBytes(" ")).err && !r.ex.Flush();
    lock.lock();
  }
  lock.unlock();
  worker.join();
  if (!alive) return;
  std::string body;
  if (result) {
    body = std::move(*result);
  } else {
    apierror::ApiError api = ToApiError(result.error());
    if (api.code == apierror::kInternalError.code) {
      options_.log_error(r.ex.RequestID(), r.http.method + " " + r.resource, result.error());
      api = apierror::kInternalError;
    }
    body = ErrorXml(api.code, api.message, r.resource, r.ex.RequestID());
  }
  if (body.starts_with(kDecl)) body.erase(0, kDecl.size());
  r.ex.BodyWriter().Write(io::AsBytes(body));
}

}  // namespace kuvra::platform::s3
