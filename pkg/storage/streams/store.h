// The stream store: an object's bytes as a stream of encrypted segments.
//
// Put cuts the data into segments of a fixed plain size, draws a fresh
// content key per segment, pads and encrypts block by block (a segment of at
// most one input block is encrypted whole) and stores each segment through
// the segment store. The last segment ("l/<bucket>/<encrypted path>")
// carries the StreamMeta with the encrypted StreamInfo (segment count and
// sizes, the caller's metadata); segment i before it ("s<i>/...") carries
// its SegmentMeta. Paths reach the satellite with every component after the
// bucket name encrypted under the path cipher.
//
// The store adds no error class: failures from below pass unchanged, so
// callers can test for storage::ErrKeyNotFound through them. A store never
// changes after construction and is safe for concurrent use by multiple
// threads; each Put reads its source in order on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/kuvra/encryption.h"
#include "pkg/kuvra/timestamp.h"
#include "pkg/pb/streams.pb.h"
#include "pkg/ranger/ranger.h"
#include "pkg/storage/segments/store.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::storage::streams {

struct Meta {
  Time modified;
  Time expiration;  // zero: never
  int64_t size = 0;  // plain length of the stream
  std::string data;  // the caller's metadata
};

struct ListItem {
  std::string path;
  streams::Meta meta;
  bool is_prefix = false;
};

struct ListResult {
  std::vector<ListItem> items;
  bool more = false;
};

struct GetResult {
  ranger::RangerPtr ranger;  // the plain stream; segments are fetched when read
  streams::Meta meta;
  // The last segment's pointer as Get read it. Its metadata holds the last
  // segment's encrypted content key and key nonce, drawn at random for every
  // stream written, so it tells this stream from any other written at the
  // same path (see ErrStreamReplaced and IsOpenedStream).
  segments::Meta last_segment;
};

// What a read of a Get's ranger answers when it reaches a segment (other
// than the last) after the stream that Get opened was replaced or deleted.
// Before any byte of such a segment is handed out, the read fetches its
// pointer and then asks the satellite for the last segment again; unless
// the answer is the very pointer that Get read (creation date, expiration,
// size and metadata), the segment may belong to another stream and the read
// fails in this class, as it does when the segment is gone (the text of the
// satellite's answer follows, without its class: the stream the read opened
// existed). A replacing Put removes the old pointers before it commits
// anything, so a segment fetched while the old last segment is still there
// is the old stream's. Costs one satellite call per segment.
inline const ErrorClass ErrStreamReplaced{"stream replaced or deleted while being read"};

// Whether got is the stream that was opened before as opened: the same
// creation date, expiration and plain size, and the same encrypted content
// key and key nonce of the last segment. A stream stored without encryption
// has no such key; its pointers are told apart by their creation dates
// alone.
bool IsOpenedStream(const GetResult& got, const kuvra::Object& opened);

// The largest encryption block size a stream record may name (it sizes the
// block transformer's buffers).
inline constexpr int kMaxEncryptionBlockSize = 16 << 20;

// Whether a record may name the cipher stored, read by a program configured
// with the cipher configured: AES-GCM and secretbox always (objects written
// under an earlier setting stay readable); Unencrypted only when configured
// is Unencrypted too, so that what the satellite stores never turns
// encryption off; anything else never. Fails (plain error) with "encryption
// type %d is not supported" or "the record names no encryption, but
// encryption type %d is configured".
kuvra::Error CheckStoredCipher(Cipher stored, Cipher configured);

// Whether a Put's upload may still be given up without a trace: until the
// Put approaches its first commit (its first segment's input read to its
// end), nothing of it is stored and nothing it replaces is deleted. The
// writer of the upload's data asks GiveUp before it abandons the upload;
// the Put asks BeginCommit before it deletes the stream it replaces and
// commits; whichever comes first excludes the other. Safe for concurrent
// use by multiple threads.
class PutProgress {
 public:
  // True (and from then on BeginCommit fails) unless BeginCommit came first.
  bool GiveUp();
  // True (and from then on GiveUp fails) unless GiveUp came first.
  bool BeginCommit();

 private:
  std::mutex mu_;
  bool given_up_ = false;
  bool committing_ = false;
};

class Store {
 public:
  virtual ~Store() = default;
  // The cipher of this store's writes; reads accept what CheckStoredCipher
  // allows with it.
  virtual Cipher DataCipher() const = 0;
  // Deletes the "s" segments, then the last one; stops at the first failure.
  virtual kuvra::Error Delete(const Context& ctx, const std::string& path, Cipher path_cipher) = 0;
  // Fetches only the last segment; the others are fetched when their bytes
  // are read. The ranger's readers stay valid while ctx lives.
  virtual Result<GetResult> Get(const Context& ctx, const std::string& path, Cipher path_cipher) = 0;
  // Lists the streams under prefix with decrypted names, sizes and metadata.
  virtual Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& start_after,
                                  const std::string& end_before, Cipher path_cipher, bool recursive, int64_t limit,
                                  uint32_t meta_flags) = 0;
  virtual Result<streams::Meta> Meta(const Context& ctx, const std::string& path, Cipher path_cipher) = 0;
  // Replaces the stream at path with data (read to its end, never closed).
  // On a failure after k segments were stored they are deleted again.
  // progress (may be null) is asked before the old stream is deleted and
  // the first segment commits; when the upload was given up by then, Put
  // fails in env::ErrResources having changed nothing.
  virtual Result<streams::Meta> Put(const Context& ctx, const std::string& path, Cipher path_cipher,
                                    io::Reader& data, const std::string& metadata, Time expiration,
                                    PutProgress* progress = nullptr) = 0;
};

// Fails (plain errors) with "segment size must be larger than 0", "encryption
// key must not be empty", "encryption block size must be larger than 0".
Result<std::shared_ptr<Store>> NewStreamStore(std::shared_ptr<segments::Store> segments, int64_t segment_size,
                                              std::shared_ptr<const Key> root_key, int enc_block_size,
                                              Cipher cipher);

// The path with every component after the first (the bucket name) encrypted;
// a path of fewer than two components comes back unchanged.
Result<std::string> EncryptAfterBucket(const std::string& path, Cipher cipher, const Key& key);
// The inverse of EncryptAfterBucket.
Result<std::string> DecryptAfterBucket(const std::string& path, Cipher cipher, const Key& key);

struct StreamInfoResult {
  std::string stream_info;  // the plain StreamInfo bytes
  ::streams::StreamMeta stream_meta;
};
// Decodes the last segment's metadata and decrypts its stream information
// under the keys of path. Empty metadata gives empty stream information.
// The record is checked before it is used: its cipher against configured
// (CheckStoredCipher), its block size (17 to kMaxEncryptionBlockSize for an
// encrypting cipher) and its stream information (CheckStreamInfo); each
// failure is a plain error.
Result<StreamInfoResult> DecryptStreamInfo(const Context& ctx, const std::string& stream_meta_bytes,
                                           const std::string& path, const Key& root_key,
                                           Cipher configured = Cipher::AESGCM);

// The most segments a stream may claim.
inline constexpr int64_t kMaxSegments = int64_t{1} << 24;
// Refuses stream information that no writer produces: a negative count or
// size, more than kMaxSegments segments, several segments of size 0, a last
// segment larger than the others, a total size beyond 64 bits. An empty
// record (no segments, sizes 0) passes.
kuvra::Error CheckStreamInfo(const ::streams::StreamInfo& info);

// The content key in encrypted_key (DecryptKey under derived_key and nonce);
// an empty encrypted key gives the all-zero key.
Result<Key> DecryptContentKey(const EncryptedPrivateKey& encrypted_key, Cipher cipher, const Key& derived_key,
                              const Nonce& nonce);

// "s<seg_num>/<path>".
std::string GetSegmentPath(const std::string& path, int64_t seg_num);

// The 24-byte nonce holding the first bytes of raw (zero-filled).
Nonce NonceFromBytes(const std::string& raw);
// The all-zero nonce plus n as a little-endian number.
Result<Nonce> SegmentNonce(int64_t n);

}  // namespace kuvra::pkg::storage::streams
