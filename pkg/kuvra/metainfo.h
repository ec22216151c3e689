// The object-store data model: bucket, object, stream, segment and piece
// records, listing options and pages, and the Metainfo interface through
// which the upper layers read and change bucket and object metadata.
//
// Records are plain values copied whole (copies are deep). Record fields keep
// the names of the model (`Name`, `SegmentsSize`, ...).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kuvra/encryption.h"
#include "pkg/kuvra/node_id.h"
#include "pkg/kuvra/piece_id.h"
#include "pkg/kuvra/redundancy.h"
#include "pkg/kuvra/timestamp.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"

namespace kuvra {

// "no bucket specified"
inline const ErrorClass ErrNoBucket{"no bucket specified"};
// "no path specified"
inline const ErrorClass ErrNoPath{"no path specified"};
// "bucket not found"
inline const ErrorClass ErrBucketNotFound{"bucket not found"};
// "object not found"
inline const ErrorClass ErrObjectNotFound{"object not found"};

struct Bucket {
  std::string name;
  Time created;
  kuvra::Cipher path_cipher = kuvra::Cipher::Unencrypted;  // cipher of the encrypted object paths
  int64_t segments_size = 0;                               // segment size of new objects
  kuvra::RedundancyScheme redundancy_scheme;                // the bucket's default
  kuvra::EncryptionParameters encryption_parameters;        // the bucket's default for object data

  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct LastSegment {
  int64_t size = 0;  // plaintext size of the last segment
  Nonce encrypted_key_nonce;
  EncryptedPrivateKey encrypted_key;  // the last segment's content key

  friend bool operator==(const LastSegment&, const LastSegment&) = default;
};

// A stream: the object's data. -1 in Size, SegmentCount or FixedSegmentSize
// stands for a value still to be determined (a stream being written). The
// embedded schemes' fields are the stream's own; ToEncryptionParameters
// comes from the encryption scheme.
struct Stream : kuvra::RedundancyScheme, kuvra::EncryptionScheme {
  int64_t size = 0;
  io::Bytes checksum;
  int64_t segment_count = 0;
  int64_t fixed_segment_size = 0;  // plaintext size of every segment but the last
  kuvra::LastSegment last_segment;

  const kuvra::RedundancyScheme& Redundancy() const { return *this; }
  kuvra::RedundancyScheme& Redundancy() { return *this; }
  const kuvra::EncryptionScheme& Encryption() const { return *this; }
  kuvra::EncryptionScheme& Encryption() { return *this; }

  friend bool operator==(const Stream&, const Stream&) = default;
};

// An object; the fields of its stream are its own. The zero time stands for
// an unset Created/Modified and, in Expires, for an object that never expires.
struct Object : Stream {
  uint32_t version = 0;
  kuvra::Bucket bucket;
  std::string path;       // the object's path in clear
  bool is_prefix = false;  // a listing entry for a common path prefix
  std::map<std::string, std::string> metadata;
  std::string content_type;
  std::string etag;  // the stored S3 ETag ("" for objects stored without one)
  Time created;
  Time modified;
  Time expires;

  kuvra::Stream& GetStream() { return *this; }
  const kuvra::Stream& GetStream() const { return *this; }

  friend bool operator==(const Object&, const Object&) = default;
};

struct Piece {
  uint8_t number = 0;  // erasure-share number
  NodeID location;     // the storage node that holds it

  friend bool operator==(const Piece&, const Piece&) = default;
};

struct Segment {
  int64_t index = 0;  // from 0
  int64_t size = 0;   // plaintext bytes
  io::Bytes checksum;
  io::Bytes inline_data;     // data of a segment kept inline
  kuvra::PieceID piece_id;    // root piece ID of a remote segment
  std::vector<Piece> pieces;
  Nonce encrypted_key_nonce;
  EncryptedPrivateKey encrypted_key;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// A request to create an object. Zero schemes stand for the defaults.
struct CreateObject : kuvra::RedundancyScheme, kuvra::EncryptionScheme {
  std::map<std::string, std::string> metadata;
  std::string content_type;
  Time expires;

  const kuvra::RedundancyScheme& Redundancy() const { return *this; }
  const kuvra::EncryptionScheme& Encryption() const { return *this; }

  // The Object that this request makes for bucket and path: version 0, not a
  // prefix, metadata, content type and expiry from the request, zero created
  // and modified times, and a stream still being written (Size,
  // SegmentCount and FixedSegmentSize -1) with the request's schemes.
  kuvra::Object Object(const kuvra::Bucket& bucket, const std::string& path) const;

  friend bool operator==(const CreateObject&, const CreateObject&) = default;
};

struct MetainfoLimits {
  int64_t list_limit = 0;  // the most entries one listing call returns
  int64_t minimum_remote_segment_size = 0;
  int64_t maximum_inline_segment_size = 0;

  friend bool operator==(const MetainfoLimits&, const MetainfoLimits&) = default;
};

enum class ListDirection : int8_t {
  Before = -2,    // before the cursor, the cursor excluded
  Backward = -1,  // before the cursor, the cursor included
  Forward = 1,    // from the cursor on, the cursor included
  After = 2,      // after the cursor, the cursor excluded
};

struct ObjectList {
  std::string bucket;
  std::string prefix;
  bool more = false;  // further entries exist beyond this page
  std::vector<Object> items;
};

struct BucketList {
  bool more = false;
  std::vector<kuvra::Bucket> items;
};

struct ListOptions {
  std::string prefix;
  std::string cursor;
  char32_t delimiter = 0;  // carried along; the object store's listing ignores it
  bool recursive = false;
  ListDirection direction = static_cast<ListDirection>(0);
  int limit = 0;

  // The options for the page after page (the one these options produced):
  // the zero options when page has no More or no items, or for a direction
  // other than the four; Before with the first item's path for Before and
  // Backward; After with the last item's path for Forward and After.
  // Prefix and Limit are kept; Delimiter and Recursive are not.
  ListOptions NextPage(const ObjectList& page) const;

  friend bool operator==(const ListOptions&, const ListOptions&) = default;
};

struct BucketListOptions {
  std::string cursor;
  ListDirection direction = static_cast<ListDirection>(0);
  int limit = 0;

  // As ListOptions::NextPage with the bucket names as cursors.
  BucketListOptions NextPage(const BucketList& page) const;

  friend bool operator==(const BucketListOptions&, const BucketListOptions&) = default;
};

struct SegmentList {
  std::vector<Segment> items;
  bool more = false;
};

// The stream of a stored object. Implementations state their thread safety.
class ReadOnlyStream {
 public:
  virtual ~ReadOnlyStream() = default;
  virtual Object Info() const = 0;
  // Up to limit segments from segment index first on.
  virtual Result<SegmentList> Segments(const Context& ctx, int64_t first, int64_t limit) = 0;
  // Up to limit segments from the one holding plaintext byte offset on.
  virtual Result<SegmentList> SegmentsAt(const Context& ctx, int64_t offset, int64_t limit) = 0;
};

// The stream of an object being created or changed.
class MutableStream {
 public:
  virtual ~MutableStream() = default;
  virtual Error AddSegments(const Context& ctx, const std::vector<Segment>& segments) = 0;
  virtual Object Info() const = 0;
  virtual Error UpdateSegments(const Context& ctx, const std::vector<Segment>& segments) = 0;
};

// An object being created or changed.
class MutableObject {
 public:
  virtual ~MutableObject() = default;
  virtual Error Commit(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<MutableStream>> ContinueStream(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<MutableStream>> CreateStream(const Context& ctx) = 0;
  virtual Error DeleteStream(const Context& ctx) = 0;
  virtual Object Info() const = 0;
};

// The bucket and object metadata database. Objects handed out are owned by
// the caller. Implementations state their thread safety; every operation
// that reaches the network stops when ctx is cancelled.
class Metainfo {
 public:
  virtual ~Metainfo() = default;
  Metainfo() = default;
  Metainfo(const Metainfo&) = delete;
  Metainfo& operator=(const Metainfo&) = delete;

  // info: the requested settings, or none for the defaults.
  virtual Result<Bucket> CreateBucket(const Context& ctx, const std::string& bucket,
                                      const std::optional<Bucket>& info) = 0;
  virtual Result<std::unique_ptr<MutableObject>> CreateObject(const Context& ctx, const std::string& bucket,
                                                              const std::string& path,
                                                              const kuvra::CreateObject& info) = 0;
  virtual Error DeleteBucket(const Context& ctx, const std::string& bucket) = 0;
  virtual Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& path) = 0;
  virtual Result<Bucket> GetBucket(const Context& ctx, const std::string& bucket) = 0;
  virtual Result<Object> GetObject(const Context& ctx, const std::string& bucket, const std::string& path) = 0;
  virtual Result<std::unique_ptr<ReadOnlyStream>> GetObjectStream(const Context& ctx, const std::string& bucket,
                                                                  const std::string& path) = 0;
  virtual MetainfoLimits Limits() = 0;
  virtual Result<BucketList> ListBuckets(const Context& ctx, const BucketListOptions& options) = 0;
  virtual Result<ObjectList> ListObjects(const Context& ctx, const std::string& bucket,
                                         const ListOptions& options) = 0;
  virtual Result<ObjectList> ListPendingObjects(const Context& ctx, const std::string& bucket,
                                                const ListOptions& options) = 0;
  virtual Result<std::unique_ptr<MutableObject>> ModifyObject(const Context& ctx, const std::string& bucket,
                                                              const std::string& path) = 0;
  virtual Result<std::unique_ptr<MutableObject>> ModifyPendingObject(const Context& ctx,
                                                                     const std::string& bucket,
                                                                     const std::string& path) = 0;
};

// The components between the "/" separators, in order; "" gives {""} and
// "a//b/" gives {"a", "", "b", ""}.
std::vector<std::string> SplitPath(std::string_view path);
// The components joined with "/".
std::string JoinPaths(const std::vector<std::string>& components);

}  // namespace kuvra
