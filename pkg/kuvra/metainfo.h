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
  std::string Name;
  Time Created;
  kuvra::Cipher PathCipher = kuvra::Cipher::Unencrypted;  // cipher of the encrypted object paths
  int64_t SegmentsSize = 0;                               // segment size of new objects
  kuvra::RedundancyScheme RedundancyScheme;                // the bucket's default
  kuvra::EncryptionParameters EncryptionParameters;        // the bucket's default for object data

  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct LastSegment {
  int64_t Size = 0;  // plaintext size of the last segment
  Nonce EncryptedKeyNonce;
  EncryptedPrivateKey EncryptedKey;  // the last segment's content key

  friend bool operator==(const LastSegment&, const LastSegment&) = default;
};

// A stream: the object's data. -1 in Size, SegmentCount or FixedSegmentSize
// stands for a value still to be determined (a stream being written). The
// embedded schemes' fields are the stream's own; ToEncryptionParameters
// comes from the encryption scheme.
struct Stream : kuvra::RedundancyScheme, kuvra::EncryptionScheme {
  int64_t Size = 0;
  io::Bytes Checksum;
  int64_t SegmentCount = 0;
  int64_t FixedSegmentSize = 0;  // plaintext size of every segment but the last
  kuvra::LastSegment LastSegment;

  const kuvra::RedundancyScheme& Redundancy() const { return *this; }
  kuvra::RedundancyScheme& Redundancy() { return *this; }
  const kuvra::EncryptionScheme& Encryption() const { return *this; }
  kuvra::EncryptionScheme& Encryption() { return *this; }

  friend bool operator==(const Stream&, const Stream&) = default;
};

// An object; the fields of its stream are its own. The zero time stands for
// an unset Created/Modified and, in Expires, for an object that never expires.
struct Object : Stream {
  uint32_t Version = 0;
  kuvra::Bucket Bucket;
  std::string Path;       // the object's path in clear
  bool IsPrefix = false;  // a listing entry for a common path prefix
  std::map<std::string, std::string> Metadata;
  std::string ContentType;
  std::string ETag;  // the stored S3 ETag ("" for objects stored without one)
  Time Created;
  Time Modified;
  Time Expires;

  kuvra::Stream& GetStream() { return *this; }
  const kuvra::Stream& GetStream() const { return *this; }

  friend bool operator==(const Object&, const Object&) = default;
};

struct Piece {
  uint8_t Number = 0;  // erasure-share number
  NodeID Location;     // the storage node that holds it

  friend bool operator==(const Piece&, const Piece&) = default;
};

struct Segment {
  int64_t Index = 0;  // from 0
  int64_t Size = 0;   // plaintext bytes
  io::Bytes Checksum;
  io::Bytes Inline;          // data of a segment kept inline
  kuvra::PieceID PieceID;    // root piece ID of a remote segment
  std::vector<Piece> Pieces;
  Nonce EncryptedKeyNonce;
  EncryptedPrivateKey EncryptedKey;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// A request to create an object. Zero schemes stand for the defaults.
struct CreateObject : kuvra::RedundancyScheme, kuvra::EncryptionScheme {
  std::map<std::string, std::string> Metadata;
  std::string ContentType;
  Time Expires;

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
  int64_t ListLimit = 0;  // the most entries one listing call returns
  int64_t MinimumRemoteSegmentSize = 0;
  int64_t MaximumInlineSegmentSize = 0;

  friend bool operator==(const MetainfoLimits&, const MetainfoLimits&) = default;
};

enum class ListDirection : int8_t {
  Before = -2,    // before the cursor, the cursor excluded
  Backward = -1,  // before the cursor, the cursor included
  Forward = 1,    // from the cursor on, the cursor included
  After = 2,      // after the cursor, the cursor excluded
};

struct ObjectList {
  std::string Bucket;
  std::string Prefix;
  bool More = false;  // further entries exist beyond this page
  std::vector<Object> Items;
};

struct BucketList {
  bool More = false;
  std::vector<kuvra::Bucket> Items;
};

struct ListOptions {
  std::string Prefix;
  std::string Cursor;
  char32_t Delimiter = 0;  // carried along; the object store's listing ignores it
  bool Recursive = false;
  ListDirection Direction = static_cast<ListDirection>(0);
  int Limit = 0;

  // The options for the page after page (the one these options produced):
  // the zero options when page has no More or no items, or for a direction
  // other than the four; Before with the first item's path for Before and
  // Backward; After with the last item's path for Forward and After.
  // Prefix and Limit are kept; Delimiter and Recursive are not.
  ListOptions NextPage(const ObjectList& page) const;

  friend bool operator==(const ListOptions&, const ListOptions&) = default;
};

struct BucketListOptions {
  std::string Cursor;
  ListDirection Direction = static_cast<ListDirection>(0);
  int Limit = 0;

  // As ListOptions::NextPage with the bucket names as cursors.
  BucketListOptions NextPage(const BucketList& page) const;

  friend bool operator==(const BucketListOptions&, const BucketListOptions&) = default;
};

struct SegmentList {
  std::vector<Segment> Items;
  bool More = false;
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
