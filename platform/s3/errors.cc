/*
 * Builds the object layer's errors and turns an Error back into the S3 answer for it. Each
 * constructor pairs a readable text with a typed payload; those about buckets and objects share
 * one builder, the others attach record types of their own. Classification looks only at the
 * payload type and kind, so a message can be reworded without changing the answer a client gets.
 * ToApiError is where the payloads are finally read, in a fixed order that ends in a general
 * internal error.
 */
#include "platform/s3/errors.h"

#include <fmt/format.h>

namespace kuvra::platform::s3 {
namespace {

// An empty object selects the short text: "Bucket not found: photos" against "Object not found:
// photos/a.txt". The record keeps the empty string, so readers of the payload can meet one.
Error Family(BucketObjectKind kind, std::string_view what, std::string bucket, std::string object) {
  // The text has to be formatted before the return statement, which moves bucket and object into
  // the record.
  std::string text = object.empty() ? fmt::format("{}: {}", what, bucket)
                                    : fmt::format("{}: {}/{}", what, bucket, object);
  return errs::Error::WithPayload(std::move(text),
                                  BucketObjectError{kind, std::move(bucket), std::move(object)});
}

}  // namespace

Error BucketNameInvalid(std::string bucket) {
  return Family(BucketObjectKind::kBucketNameInvalid, "Bucket name invalid", std::move(bucket), "");
}
Error BucketNotFound(std::string bucket) {
  return Family(BucketObjectKind::kBucketNotFound, "Bucket not found", std::move(bucket), "");
}
Error ObjectNameInvalid(std::string bucket, std::string object) {
  return Family(BucketObjectKind::kObjectNameInvalid, "Object name invalid", std::move(bucket),
                std::move(object));
}
Error ObjectNotFound(std::string bucket, std::string object) {
  return Family(BucketObjectKind::kObjectNotFound, "Object not found", std::move(bucket),
                std::move(object));
}
Error BucketAlreadyExists(std::string bucket) {
  return Family(BucketObjectKind::kBucketAlreadyExists, "Bucket exists", std::move(bucket), "");
}
Error BucketNotEmpty(std::string bucket) {
  return Family(BucketObjectKind::kBucketNotEmpty, "Bucket not empty", std::move(bucket), "");
}
Error ObjectTooLarge(std::string bucket, std::string object) {
  return Family(BucketObjectKind::kObjectTooLarge, "Object too large", std::move(bucket),
                std::move(object));
}
Error InvalidRange(int64_t offset_begin, int64_t offset_end, int64_t resource_size) {
  // For example, 10, 20 and 5 give: The requested range "bytes 10 -> 20 of 5" is not satisfiable.
  // The numbers are also kept in the record, so callers need not parse the text.
  return errs::Error::WithPayload(
      fmt::format("The requested range \"bytes {} -> {} of {}\" is not satisfiable.", offset_begin,
                  offset_end, resource_size),
      InvalidRangeError{offset_begin, offset_end, resource_size});
}
Error UnsupportedDelimiter(std::string delimiter) {
  // Formatted in its own statement because delimiter is moved into the record next; within one
  // call the order of the two would not be fixed.
  std::string text = fmt::format("delimiter '{}' is not supported", delimiter);
  return errs::Error::WithPayload(std::move(text), UnsupportedDelimiterError{std::move(delimiter)});
}
Error NotImplemented() {
  return errs::Error::WithPayload("Not Implemented", NotImplementedError{});
}

const BucketObjectError* AsBucketObjectError(const Error& err) {
  // An empty err gives nullptr without a search, so the two predicates below answer false for "no
  // error".
  return err ? err.Find<BucketObjectError>() : nullptr;
}
bool IsBucketObjectError(const Error& err) { return AsBucketObjectError(err) != nullptr; }
bool IsKind(const Error& err, BucketObjectKind kind) {
  const auto* e = AsBucketObjectError(err);
  return e && e->kind == kind;
}

apierror::ApiError ToApiError(const Error& err) {
  // A ready-made S3 error wins over the mapping, so the 412 or 304 made by CheckConditions comes
  // through unchanged.
  if (const auto* api = apierror::Of(err)) return *api;
  if (const auto* bo = AsBucketObjectError(err)) {
    // A new BucketObjectKind needs its own case here; without one it would drop through to the
    // internal error at the end.
    switch (bo->kind) {
      case BucketObjectKind::kBucketNameInvalid: return apierror::kInvalidBucketName;
      case BucketObjectKind::kBucketNotFound: return apierror::kNoSuchBucket;
      case BucketObjectKind::kObjectNameInvalid: return apierror::kInvalidObjectName;
      case BucketObjectKind::kObjectNotFound: return apierror::kNoSuchKey;
      case BucketObjectKind::kBucketAlreadyExists: return apierror::kBucketAlreadyExists;
      case BucketObjectKind::kBucketNotEmpty: return apierror::kBucketNotEmpty;
      case BucketObjectKind::kObjectTooLarge: return apierror::kEntityTooLarge;
    }
  }
  if (err.Find<InvalidRangeError>()) return apierror::kInvalidRange;
  if (err.Find<UnsupportedDelimiterError>() || err.Find<NotImplementedError>()) {
    return apierror::kNotImplemented;
  }
  // Whatever is not recognised ends here, and its own text is not part of the returned value.
  return apierror::kInternalError;
}

}  // namespace kuvra::platform::s3
