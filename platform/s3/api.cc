// The S3 API's entry: authenticates each request, routes it by method,
// bucket, key and sub-resource to its handler, and sends the answers every
// handler shares (XML, empty, error). The handlers live in the files named
// after their topic (bucket_handlers.cc, object_handlers.cc, ...).
#include "platform/s3/api.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/s3/api_internal.h"
#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"
#include "platform/s3/xml.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

Error api_internal::Unoffered(std::string_view what) {
  return apierror::Make({apierror::kNotImplemented.code, std::string(what), apierror::kNotImplemented.status});
}

namespace {

using api_internal::Unoffered;

// Sub-resources S3 offers that this framework does not.
constexpr std::string_view kUnsupportedSubresources[] = {
    "accelerate", "analytics",  "cors",          "encryption",  "intelligent-tiering",
    "inventory",  "legal-hold", "lifecycle",     "logging",     "metrics",
    "notification", "object-lock", "ownershipControls", "publicAccessBlock", "replication",
    "requestPayment", "restore", "retention",    "select",      "tagging",
    "torrent",    "versioning", "versions",      "website",     "attributes"};

// What a request asks of S3 that this framework does not offer and would
// otherwise quietly do without: object versions (a versionId other than
// "null", which names the current object), object lock and retention,
// conditional writes, and the reads of one part of an object (no part
// boundaries are kept). Such a request is refused before anything is done.
Error RefuseUnoffered(const HttpRequest& http, const Target& t) {
  if (const auto* v = t.Query("versionId"); v && *v != "null") {
    return Unoffered("This gateway keeps no object versions: versionId is not supported.");
  }
  for (const auto& [name, value] : http.headers) {
    if (name.starts_with("x-amz-object-lock-") || name == "x-amz-bypass-governance-retention") {
      return Unoffered("Object lock and retention are not supported: " + name + ".");
    }
  }
  const std::string& m = http.method;
  if (t.key.empty()) {
    const auto* lock = http.Header("x-amz-bucket-object-lock-enabled");
    if (m == "PUT" && lock && strings::AsciiLower(*lock) == "true") {
      return Unoffered("Object lock and retention are not supported: x-amz-bucket-object-lock-enabled.");
    }
    return {};
  }
  const bool write = m == "PUT" || (m == "POST" && t.Has("uploadId"));
  if (write && (http.Header("if-match") || http.Header("if-none-match"))) {
    return Unoffered("Conditional writes are not supported: If-Match and If-None-Match.");
  }
  if ((m == "GET" || m == "HEAD") && t.Has("partNumber")) {
    return Unoffered("Reads by part are not supported: partNumber.");
  }
  return {};
}

}  // namespace

S3Api::S3Api(ObjectLayer* layer, RequestAuthenticator* auth, ApiOptions options)
    : layer_(layer), auth_(auth), options_(std::move(options)) {
  // Fail calls log_error without testing it, so an empty one gets a default here.
  if (!options_.log_error) {
    options_.log_error = [](const std::string& id, const std::string& what, const Error& err) {
      log::L().Named("s3").Error("request failed", log::String("request-id", id),
                                 log::String("request", what), log::Err(err));
    };
  }
}

S3Api::~S3Api() = default;

// Takes the bare Exchange, so it can be used where no Request has been built.
void S3Api::Refuse(Exchange& ex, int status, std::string_view code, std::string_view message) {
  WriteErrorAnswer(ex, status, code, message);
}

void S3Api::SendXml(Request& r, int status, const std::string& body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/xml");
  // A true result is a failure to send the header, and then no body may follow.
  if (r.ex.WriteHeader(status, headers, static_cast<int64_t>(body.size()))) return;
  r.ex.BodyWriter().Write(io::AsBytes(body));
}

void S3Api::SendEmpty(Request& r, int status, HeaderList headers) {
  (void)r.ex.WriteHeader(status, headers, 0);  // fails only when the client is gone
}

void S3Api::Fail(Request& r, const Error& err) {
  if (r.ex.HeaderSent() && !r.ex.Retract()) {
    // Bytes of a good answer are on the wire already: only closing the
    // connection tells the client.
    options_.log_error(r.ex.RequestID(),
                       fmt::format("{} {}: answer cut short", r.http.method, r.resource), err);
    r.ex.Abort();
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
    (void)r.ex.WriteHeader(304, {}, 0);  // fails only when the client is gone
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
  // Built before the target is checked, because Fail needs a Request even for a path that cannot
  // be parsed.
  Request r{ex, http, {}, {}, {}};
  if (!target) {
    r.resource = http.raw_path;
    Fail(r, target.error());
    return;
  }
  r.target = std::move(*target);
  // Bucket "b" with key "x/y" gives "/b/x/y", the bucket alone "/b", and neither "/".
  r.resource = "/" + r.target.bucket + (r.target.key.empty() ? "" : "/" + r.target.key);
  // Authentication comes before Route, so handlers can rely on r.auth being filled in.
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
  if (auto err = RefuseUnoffered(r.http, t)) return Fail(r, err);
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

}  // namespace kuvra::platform::s3
