// Operations that may run for minutes (CopyObject, CompleteMultipartUpload):
// their answer is committed to 200 after a while and kept alive with
// whitespace until the XML (or an Error document) follows.
#include "platform/s3/api_internal.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"

namespace kuvra::platform::s3 {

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
