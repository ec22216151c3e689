// The object layer's error kinds, carried as payloads inside Error values so
// that they survive class wrappers (Class::Wrap) on their way back to the
// framework, which maps each to its S3 answer:
//
//   BucketNameInvalid    InvalidBucketName        400
//   BucketNotFound       NoSuchBucket             404
//   ObjectNameInvalid    XVemzaInvalidObjectName  400
//   ObjectNotFound       NoSuchKey                404
//   BucketAlreadyExists  BucketAlreadyExists      409
//   BucketNotEmpty       BucketNotEmpty           409
//   ObjectTooLarge       EntityTooLarge           400
//   InvalidRange         InvalidRange             416
//   UnsupportedDelimiter NotImplemented           501
//   NotImplemented       NotImplemented           501
//
// The first seven form the generic bucket/object error family: records of
// exactly a bucket name and an object name (BucketObjectError).
#pragma once

#include <cstdint>
#include <string>

#include "platform/errs/errs.h"
#include "platform/s3/apierror/apierror.h"

namespace kuvra::platform::s3 {

enum class BucketObjectKind {
  kBucketNameInvalid,
  kBucketNotFound,
  kObjectNameInvalid,
  kObjectNotFound,
  kBucketAlreadyExists,
  kBucketNotEmpty,
  kObjectTooLarge,
};

// The generic bucket/object error record.
struct BucketObjectError {
  BucketObjectKind kind;
  std::string bucket;
  std::string object;
};

// The invalid-range error record.
struct InvalidRangeError {
  int64_t offset_begin = 0;
  int64_t offset_end = 0;
  int64_t resource_size = 0;
};

// The unsupported-delimiter error record.
struct UnsupportedDelimiterError {
  std::string delimiter;
};

// The not-implemented error record (no fields).
struct NotImplementedError {};

// Constructors. Texts read "<what>: <bucket>[/<object>]".
Error BucketNameInvalid(std::string bucket);
Error BucketNotFound(std::string bucket);
Error ObjectNameInvalid(std::string bucket, std::string object);
Error ObjectNotFound(std::string bucket, std::string object);
Error BucketAlreadyExists(std::string bucket);
Error BucketNotEmpty(std::string bucket);
Error ObjectTooLarge(std::string bucket, std::string object);
Error InvalidRange(int64_t offset_begin, int64_t offset_end, int64_t resource_size);
Error UnsupportedDelimiter(std::string delimiter);
Error NotImplemented();

// The bucket/object record err carries (through class wrappers), or nullptr.
const BucketObjectError* AsBucketObjectError(const Error& err);
// Whether err belongs to the bucket/object family.
bool IsBucketObjectError(const Error& err);
// Whether err carries the given kind.
bool IsKind(const Error& err, BucketObjectKind kind);

// The S3 answer for err: its ApiError payload if it carries one, else the
// mapping in the file comment, else InternalError. Never fails.
apierror::ApiError ToApiError(const Error& err);

}  // namespace kuvra::platform::s3
