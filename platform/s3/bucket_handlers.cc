// The service and bucket handlers: ListBuckets, CreateBucket, HeadBucket,
// DeleteBucket, GetBucketLocation, the ACL answer and the bucket policy.
#include "platform/s3/api_internal.h"

#include <fmt/format.h>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"

namespace kuvra::platform::s3 {

using namespace api_internal;

// The bucket list is fetched before any XML is written, so a failed listing is answered as a plain
// error and never as half a document.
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
  // Closes Buckets only; the root element is still open when Take collects the text.
  w.Close();
  SendXml(r, 200, w.Take());
}

void S3Api::CreateBucket(Request& r) {
  // The name is checked before the body is read, so an invalid one is refused without touching the
  // body or the layer.
  if (!IsValidBucketName(r.bucket())) return Fail(r, BucketNameInvalid(r.bucket()));
  auto body = ReadSmallBody(r, 64 * 1024);
  if (!body) return Fail(r, body.error());
  auto location = ParseLocationConstraint(*body);
  if (!location) return Fail(r, location.error());
  if (auto err = layer_->MakeBucketWithLocation(r.ctx(), r.bucket(), *location)) {
    return Fail(r, err);
  }
  // The new bucket's path goes back as a header: a bucket named photos gives "/photos".
  SendEmpty(r, 200, {{"Location", "/" + r.bucket()}});
}

void S3Api::HeadBucket(Request& r) {
  // The lookup serves only as an existence test; nothing from info reaches the answer, and the
  // region is a constant.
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
  // The element is left without content, which is how S3 reports us-east-1, so this agrees with
  // the region header HeadBucket sends. Change the two together.
  w.Open("LocationConstraint", true);
  SendXml(r, 200, w.Take());
}

void S3Api::GetAcl(Request& r) {
  // Only the owner's full control exists: answer it for what exists.
  if (r.key().empty()) {
    // Only success or failure of the lookup matters here: a missing bucket or object must give its
    // own error rather than an ACL.
    auto info = layer_->GetBucketInfo(r.ctx(), r.bucket());
    if (!info) return Fail(r, info.error());
  } else {
    auto info = layer_->GetObjectInfo(r.ctx(), r.bucket(), r.key());
    if (!info) return Fail(r, info.error());
  }
  // Apart from the namespace the text is constant. No bucket name or key goes into it, so nothing
  // needs XML escaping.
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
    // The policy goes out as stored JSON, with its byte count announced as the length. If the
    // header cannot be written the handler just returns, without trying to send a second answer
    // through Fail.
    if (r.ex.WriteHeader(200, {{"Content-Type", "application/json"}},
                         static_cast<int64_t>(policy->size()))) {
      return;
    }
    r.ex.BodyWriter().Write(io::AsBytes(*policy));
    return;
  }
  if (m == "PUT") {
    // The limit is 20 * 1024 = 20480 bytes. The text is handed to the layer unparsed, so any
    // refusal of its content has to come from SetBucketPolicy.
    auto body = ReadSmallBody(r, 20 * 1024);
    if (!body) return Fail(r, body.error());
    if (auto err = layer_->SetBucketPolicy(r.ctx(), r.bucket(), *body)) return Fail(r, err);
    return SendEmpty(r, 204);
  }
  if (m == "DELETE") {
    if (auto err = layer_->DeleteBucketPolicy(r.ctx(), r.bucket())) return Fail(r, err);
    return SendEmpty(r, 204);
  }
  // Each branch above returns, so only methods other than GET, PUT and DELETE get here.
  Fail(r, apierror::Make(apierror::kMethodNotAllowed));
}

}  // namespace kuvra::platform::s3
