// DeleteObjects: the keys of one request deleted a bounded number at once,
// each key's outcome in the answer (missing keys count as deleted). The key
// list must be covered by the request's signature, and the bucket must
// exist.
#include "platform/s3/api_internal.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"
#include "platform/s3/request_auth.h"

namespace kuvra::platform::s3 {

using namespace api_internal;

void S3Api::DeleteObjects(Request& r) {
  // The key list decides what is deleted: its bytes must be what was signed.
  if (!auth_->BodyAuthenticated(*r.auth, r.http)) {
    return Fail(r, apierror::Make({apierror::kInvalidRequest.code,
                                   "Missing required header for this request: Content-MD5 or x-amz-checksum-*",
                                   apierror::kInvalidRequest.status}));
  }
  auto body = ReadSmallBody(r, 2 * 1024 * 1024);
  if (!body) return Fail(r, body.error());
  auto req = ParseDeleteRequest(*body);
  if (!req) return Fail(r, req.error());
  if (req->names_versions) {
    return Fail(r, Unoffered("This gateway keeps no object versions: VersionId is not supported."));
  }
  // A missing bucket is the request's answer, not one per key.
  if (auto bucket = layer_->GetBucketInfo(r.ctx(), r.bucket()); !bucket) return Fail(r, bucket.error());
  const auto& keys = req->keys;
  std::vector<Error> results(keys.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < keys.size();) {
      if (keys[i].size() > kMaxKeyLength) {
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

}  // namespace kuvra::platform::s3
