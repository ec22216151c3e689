// The S3 REST API over an object layer: path-style routing of every
// operation the framework serves, S3's XML answers and error mapping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/s3/http_server.h"
#include "platform/s3/object_layer.h"
#include "platform/s3/request_auth.h"

namespace kuvra::platform::s3 {

struct ApiOptions {
  // A CopyObject or CompleteMultipartUpload still running after this long
  // gets its 200 status sent, then a space every keepalive_interval until
  // its XML answer (which may be an Error document) follows.
  std::chrono::milliseconds keepalive_after{std::chrono::seconds(2)};
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(10)};
  // DeleteObjects deletes at most this many keys at once.
  int delete_parallelism = 16;
  // Receives internal errors' details (the client sees a generic message).
  // Default: the process logger (platform/log) at error level.
  std::function<void(const std::string& request_id, const std::string& what, const Error& err)>
      log_error;
};

// Serves S3 requests for one object layer. The layer and authenticator are
// borrowed and must outlive the handler. Safe for concurrent use.
class S3Api final : public HttpHandler {
 public:
  S3Api(ObjectLayer* layer, RequestAuthenticator* auth, ApiOptions options = {});
  ~S3Api() override;

  void Serve(Exchange& ex) override;
  void Refuse(Exchange& ex, int status, std::string_view code, std::string_view message) override;

  struct Request;

 private:
  void Route(Request& r);
  void Fail(Request& r, const Error& err);
  void SendXml(Request& r, int status, const std::string& body, HeaderList headers = {});
  void SendEmpty(Request& r, int status, HeaderList headers = {});
  // Runs op; answers with its XML (or error) and keeps the connection alive
  // with whitespace while it runs long.
  void RunLong(Request& r, const std::function<Result<std::string>()>& op);
  Result<std::string> ReadSmallBody(Request& r, size_t limit);
  Result<std::unique_ptr<HashReader>> BodyReader(Request& r, int64_t* declared);
  // Answers the failure of a request whose body may be partly unread. A 503
  // (which the client retries) first reads the rest of the body and drops
  // it, so that a client still sending reads the answer instead of a
  // connection reset.
  void FailBodyRequest(Request& r, const Error& err);

  void ListBuckets(Request& r);
  void CreateBucket(Request& r);
  void HeadBucket(Request& r);
  void DeleteBucket(Request& r);
  void GetBucketLocation(Request& r);
  void GetAcl(Request& r);
  void ListObjectsV1(Request& r);
  void ListObjectsV2(Request& r);
  void DeleteObjects(Request& r);
  void BucketPolicy(Request& r);
  void ListUploads(Request& r);
  void GetObject(Request& r, bool head);
  void PutObject(Request& r);
  void CopyObject(Request& r);
  void DeleteObject(Request& r);
  void CreateUpload(Request& r);
  void UploadPart(Request& r);
  void CompleteUpload(Request& r);
  void AbortUpload(Request& r);
  void ListParts(Request& r);

  ObjectLayer* layer_;
  RequestAuthenticator* auth_;
  ApiOptions options_;
};

}  // namespace kuvra::platform::s3
