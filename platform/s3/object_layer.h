// The S3 framework's back-end contract: the records it exchanges with a
// gateway back end, the gateway interface (a factory for object layers) and
// the object-layer interface (one operation per kind of S3 request).
//
// The framework calls an object layer from one task per S3 request, many at
// once: implementations must be safe for concurrent use by multiple threads.
// Every operation takes the request's context first; the framework cancels it
// when the server shuts down (never because a client went away).
//
// Failures are Error values. The framework turns them into S3 answers:
//   - an error carrying an apierror::ApiError payload (through class wrappers)
//     answers with that code and status (digest mismatches of the body reader,
//     NoSuchUpload, InvalidPart, ...);
//   - the layer errors of errors.h answer with their S3 codes;
//   - anything else is "InternalError" (500); its text goes to the log only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::platform::s3 {

using Time = std::chrono::system_clock::time_point;

// Object metadata as handed to PutObject and NewMultipartUpload and returned
// in ObjectInfo::user_defined. Key convention (round-trips through a back end
// that stores the map as is):
//   "content-type"                  the Content-Type header (PutObject's back
//                                   end moves it to ObjectInfo::content_type)
//   "cache-control", "content-disposition", "content-encoding" (without an
//   "aws-chunked" coding), "content-language", "expires"
//                                   the standard headers, lower-case names
//   "x-amz-meta-<name>"             user metadata, <name> lower-cased, the
//                                   value as the client sent it
// When answering GET/HEAD, every "x-amz-meta-*" key that is a valid header
// field name and the standard header keys are sent back as headers; other
// keys are not sent.
using Metadata = std::map<std::string, std::string>;

// The bucket information record.
struct BucketInfo {
  std::string name;
  Time created{};
};

// The object information record.
struct ObjectInfo {
  std::string bucket;
  std::string name;
  Time mod_time{};
  int64_t size = 0;
  std::string etag;  // without quotes; "" when the back end keeps none
  std::string content_type;
  bool is_dir = false;
  std::string content_encoding;
  std::string storage_class;
  Metadata user_defined;
};

// The object listing record (version 1).
struct ListObjectsInfo {
  bool is_truncated = false;
  // The full key to continue after when truncated; when empty the framework
  // uses the last key or prefix of the page.
  std::string next_marker;
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
};

// The version-2 object listing record. Continuation tokens are opaque bytes
// of the back end (they may hold bytes XML cannot carry); the framework
// encodes them for the client and decodes them back before calling.
struct ListObjectsV2Info {
  bool is_truncated = false;
  std::string continuation_token;
  std::string next_continuation_token;
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
};

// The part information record.
struct PartInfo {
  int part_number = 0;
  Time last_modified{};
  std::string etag;  // without quotes
  int64_t size = 0;
};

// The part listing record.
struct ListPartsInfo {
  std::string bucket;
  std::string object;
  std::string upload_id;
  std::string storage_class;
  int part_number_marker = 0;
  int next_part_number_marker = 0;
  int max_parts = 0;
  bool is_truncated = false;
  std::vector<PartInfo> parts;
  Metadata user_defined;
  std::string encoding_type;
};

// One pending upload in a multipart listing.
struct MultipartInfo {
  std::string object;
  std::string upload_id;
  Time initiated{};
};

// The multipart listing record.
struct ListMultipartsInfo {
  std::string key_marker;
  std::string upload_id_marker;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  int max_uploads = 0;
  bool is_truncated = false;
  std::vector<MultipartInfo> uploads;
  std::string prefix;
  std::string delimiter;
  std::vector<std::string> common_prefixes;
};

// One entry of the client's part list in CompleteMultipartUpload.
struct CompletePart {
  int part_number = 0;
  std::string etag;  // as the client sent it, quotes removed
};

// The storage information record (the framework reads nothing of it).
struct StorageInfo {
  int64_t used = 0;
};

// The credentials record: the access and secret key the server checks
// requests against.
struct Credentials {
  std::string access_key;
  std::string secret_key;
};

// What x-amz-metadata-directive asked of a copy.
enum class MetadataDirective { kCopy, kReplace };

// The request body handed to PutObject and PutObjectPart. Read yields the
// decoded payload (aws-chunked framing removed); the declared length is
// enforced. When the body does not match what the request declared
// (x-amz-content-sha256, Content-MD5, x-amz-checksum-*, a chunk signature, a
// short body), the read that would report end of data fails instead with an
// error carrying the S3 error (BadDigest, XAmzContentSHA256Mismatch,
// SignatureDoesNotMatch, IncompleteBody, ...), so that a back end that
// aborts on a read error never commits a body that failed its checks.
//
// Owned by the framework; valid until the operation it was passed to returns.
// Not thread-safe: one reader at a time (it may be another task than the
// request's, as long as the operation has not returned).
class HashReader : public io::Reader {
 public:
  // The declared length of the decoded payload, or -1 when unknown.
  virtual int64_t Size() const = 0;
  // Lower-case hex MD5 of the bytes read so far: the body's MD5 once Read
  // reported end of data.
  virtual std::string MD5Hex() const = 0;
  // The SHA-256 the request declared in x-amz-content-sha256, lower-case hex;
  // "" for UNSIGNED-PAYLOAD, streaming payloads or when none was declared.
  virtual std::string SHA256Hex() const = 0;
  // Bytes delivered by Read so far.
  virtual int64_t BytesRead() const = 0;
};

// An object opened for a GET or HEAD: its record, as GetObjectInfo answers
// it, and the reads of its bytes. Used by one request at a time; lives no
// longer than the layer that opened it.
class ObjectReader {
 public:
  explicit ObjectReader(ObjectInfo object_info) : info(std::move(object_info)) {}
  virtual ~ObjectReader() = default;
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Writes the bytes [start_offset, start_offset+length) of the object to
  // writer, with the contract of ObjectLayer::GetObject.
  virtual Error Read(const Context& ctx, int64_t start_offset, int64_t length, io::Writer& writer) = 0;

  ObjectInfo info;
};

// The object-layer interface. See the file comment for the threading and
// error contracts. Results own their data; references passed in are valid
// only during the call.
class ObjectLayer {
 public:
  virtual ~ObjectLayer() = default;

  // Stops the layer; called once when the server shuts down, after the last
  // request ended.
  virtual Error Shutdown(const Context& ctx) = 0;
  virtual s3::StorageInfo StorageInfo(const Context& ctx) = 0;

  // Buckets.
  virtual Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                       const std::string& location) = 0;
  virtual Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) = 0;
  virtual Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) = 0;
  virtual Error DeleteBucket(const Context& ctx, const std::string& bucket) = 0;

  // Objects. max_keys is between 1 and 1000 (the framework answers
  // max-keys=0 with an empty page itself). marker and start_after are full
  // keys; continuation_token is one the layer handed out before (decoded).
  virtual Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                              const std::string& prefix, const std::string& marker,
                                              const std::string& delimiter, int max_keys) = 0;
  virtual Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix,
                                                  const std::string& continuation_token,
                                                  const std::string& delimiter, int max_keys,
                                                  bool fetch_owner,
                                                  const std::string& start_after) = 0;
  // Writes the bytes [start_offset, start_offset+length) of the object to
  // writer (length -1: up to the end). The framework has checked the range
  // against GetObjectInfo's size and written the answer's status and headers
  // already; a failure after bytes were written closes the connection.
  virtual Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                          int64_t start_offset, int64_t length, io::Writer& writer,
                          const std::string& etag) = 0;
  virtual Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                           const std::string& object) = 0;
  // Opens object for the GET or HEAD of one request; fails as GetObjectInfo
  // does. A layer that learns the record and what it needs to read the bytes
  // from one look-up answers both at once; this default asks GetObjectInfo,
  // and its reader calls GetObject with the record's ETag.
  virtual Result<std::unique_ptr<ObjectReader>> OpenObjectReader(const Context& ctx, const std::string& bucket,
                                                                 const std::string& object);
  // Stores data (read to its end) under object. The metadata map follows the
  // key convention of Metadata.
  virtual Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket,
                                       const std::string& object, HashReader& data,
                                       Metadata metadata) = 0;
  // Copies an object. src_info is the source's record from GetObjectInfo,
  // except that with kReplace its content_type and user_defined are those of
  // the request; the destination gets src_info's content_type and
  // user_defined either way. The framework refuses a copy onto itself with
  // kCopy before calling.
  virtual Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& src_bucket,
                                        const std::string& src_object,
                                        const std::string& dst_bucket,
                                        const std::string& dst_object, const ObjectInfo& src_info,
                                        MetadataDirective directive) = 0;
  // Deletes an object; the framework answers 204 also for a missing key.
  virtual Error DeleteObject(const Context& ctx, const std::string& bucket,
                             const std::string& object) = 0;

  // Multipart uploads. part_id is between 1 and 10000.
  virtual Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                 const std::string& object,
                                                 Metadata metadata) = 0;
  virtual Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket,
                                         const std::string& object, const std::string& upload_id,
                                         int part_id, HashReader& data) = 0;
  virtual Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& src_bucket,
                                          const std::string& src_object,
                                          const std::string& dst_bucket,
                                          const std::string& dst_object,
                                          const std::string& upload_id, int part_id,
                                          int64_t start_offset, int64_t length,
                                          const ObjectInfo& src_info) = 0;
  virtual Error AbortMultipartUpload(const Context& ctx, const std::string& bucket,
                                     const std::string& object, const std::string& upload_id) = 0;
  virtual Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object,
                                                     const std::string& upload_id,
                                                     std::vector<CompletePart> parts) = 0;
  virtual Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                                const std::string& object,
                                                const std::string& upload_id,
                                                int part_number_marker, int max_parts) = 0;
  virtual Result<ListMultipartsInfo> ListMultipartUploads(
      const Context& ctx, const std::string& bucket, const std::string& prefix,
      const std::string& key_marker, const std::string& upload_id_marker,
      const std::string& delimiter, int max_uploads) = 0;

  // Bucket policies (the policy document as JSON text).
  virtual Error SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                const std::string& policy) = 0;
  virtual Result<std::string> GetBucketPolicy(const Context& ctx, const std::string& bucket) = 0;
  virtual Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) = 0;

  virtual bool IsEncryptionSupported() = 0;
  virtual bool IsNotificationSupported() = 0;
};

// The unsupported-operations base: answers the not-implemented error for
// multipart listings, part copies and bucket policies, and false for the
// feature questions. Back ends derive from it and override what they offer.
// Holds no state.
class GatewayUnsupported : public ObjectLayer {
 public:
  Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& src_bucket,
                                  const std::string& src_object, const std::string& dst_bucket,
                                  const std::string& dst_object, const std::string& upload_id,
                                  int part_id, int64_t start_offset, int64_t length,
                                  const ObjectInfo& src_info) override;
  Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix,
                                                  const std::string& key_marker,
                                                  const std::string& upload_id_marker,
                                                  const std::string& delimiter,
                                                  int max_uploads) override;
  Error SetBucketPolicy(const Context& ctx, const std::string& bucket,
                        const std::string& policy) override;
  Result<std::string> GetBucketPolicy(const Context& ctx, const std::string& bucket) override;
  Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override;
  bool IsEncryptionSupported() override { return false; }
  bool IsNotificationSupported() override { return false; }
};

// NewGatewayLayer's answer: a layer and an error at once (a wrapper may hand
// back a layer beside its inner layer's error; the framework refuses to
// serve when err is set).
struct NewLayerResult {
  std::shared_ptr<ObjectLayer> layer;
  Error err;
};

// The gateway interface: what a back end registers with the framework.
// Implementations must be safe for concurrent use.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string Name() const = 0;
  // A new object layer that serves requests signed with creds.
  virtual NewLayerResult NewGatewayLayer(const Credentials& creds) = 0;
  virtual bool Production() const = 0;
};

}  // namespace kuvra::platform::s3
