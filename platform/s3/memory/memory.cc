/*
 * Implements an S3 object layer in process memory, around one mutex-guarded store of buckets and
 * unfinished multipart uploads. The gateway hands the same store to each layer it makes, so what
 * one layer writes the others see. Bodies are read with the mutex released, then recorded in a
 * short locked step that looks the bucket or upload up again, because it may have gone in the
 * meantime. Single puts, copies and completed uploads meet in one function that writes the object
 * entry. Object bytes are immutable and reference counted, so readers and copies share them
 * without holding the mutex.
 */
#include "platform/s3/memory/memory.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/auth/digest.h"
#include "platform/s3/errors.h"
#include "platform/s3/listing.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3::memory {
namespace {

using Data = std::shared_ptr<const std::string>;

// A stored object. Copying one copies its info but shares the bytes, which lets Find hand out
// snapshots cheaply.
struct Object {
  ObjectInfo info;
  // Empty, but not null, when bodies are discarded; info.size is then the sole record of the
  // length.
  Data data;
};

struct Bucket {
  Time created;
  // Ordered by key: List depends on this for seeking to a marker and for meeting the keys of one
  // common prefix in a row.
  std::map<std::string, Object> objects;
  std::string policy;
};

// One uploaded part, held apart from the object until the upload is completed.
struct Part {
  Data data;
  // The part's MD5 in hex. CompleteMultipartUpload compares it with the client's value and decodes
  // it for the combined ETag.
  std::string etag;
  Time modified;
  int64_t size = 0;  // of data, or of what was read when data is discarded
};

// A multipart upload in progress. It is reachable by its ID, and FindUpload also demands that
// bucket and object match.
struct Upload {
  std::string bucket, object;
  // Given when the upload is created and applied to the object on completion.
  Metadata metadata;
  Time initiated;
  // Keyed by part number, so parts list in ascending order and sending a number again replaces the
  // earlier part.
  std::map<int, Part> parts;
  uint64_t seq = 0;  // initiation order
};

// Upload IDs are "Upload<seq>".
constexpr std::string_view kUploadPrefix = "Upload";

// The ID is a pure function of seq, so ListMultipartUploads can rebuild it from an Upload without
// knowing the map key.
std::string UploadID(uint64_t seq) { return fmt::format("{}{}", kUploadPrefix, seq); }

// The inverse of UploadID, for markers sent by clients. "Upload12" gives 12; "Upload", "Upload1x"
// and a number too large for 64 bits give nullopt, since the digits must fill the whole rest of
// the string.
std::optional<uint64_t> UploadSeq(std::string_view id) {
  if (!id.starts_with(kUploadPrefix)) return std::nullopt;
  id.remove_prefix(kUploadPrefix.size());
  uint64_t seq = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), seq);
  if (id.empty() || ec != std::errc() || p != id.data() + id.size()) return std::nullopt;
  return seq;
}

// The state shared by the layers. Hold mu for each access to buckets or uploads, and for as long
// as a pointer or iterator into them is in use.
struct Store {
  std::mutex mu;
  std::map<std::string, Bucket> buckets;
  std::map<std::string, Upload> uploads;
  // Atomic because NewMultipartUpload draws a number before it takes mu. Numbers are not reused,
  // so an old ID cannot come to name a newer upload.
  std::atomic<uint64_t> next_upload{1};
};

// One listing page over keys > after, with prefix and delimiter.
struct Page {
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  bool truncated = false;
  // The last entry put on the page, either a key or a common prefix. Passed back as after, it
  // resumes the listing behind that entry.
  std::string last;
};

// Walks the sorted keys once, folding those that share a delimiter-ended prefix into one entry.
// With keys a/1, a/2 and b, delimiter "/" and max_keys 1, the first page holds "a/" and is
// truncated at b. The next call, with after "a/", skips a/1 and a/2 and returns b. The caller must
// hold the store's mutex, as b is read in place.
Page List(const Bucket& b, const std::string& prefix, const std::string& after,
          const std::string& delimiter, int max_keys) {
  Page page;
  // A marker sorting before the prefix cannot exclude any matching key, so the walk starts at the
  // prefix itself. Otherwise it starts strictly past the marker, which need not be an existing
  // key.
  auto it = after.empty() || after < prefix ? b.objects.lower_bound(prefix)
                                            : b.objects.upper_bound(after);
  int count = 0;
  for (; it != b.objects.end(); ++it) {
    const std::string& key = it->first;
    // Keys with a common prefix are adjacent in sorted order, so the first mismatch ends the
    // listing.
    if (!key.starts_with(prefix)) break;
    std::string entry;
    bool is_prefix = false;
    if (!delimiter.empty()) {
      // The search starts behind the prefix, so delimiters inside it do not count: prefix "a/"
      // turns key "a/b/c" into "a/b/", not "a/".
      auto d = key.find(delimiter, prefix.size());
      if (d != std::string::npos) {
        entry = key.substr(0, d + delimiter.size());
        is_prefix = true;
      }
    }
    if (is_prefix) {
      // Comparing with the last prefix is enough, because keys of one group are adjacent.
      if (!page.prefixes.empty() && page.prefixes.back() == entry) continue;
      if (!after.empty() && after.starts_with(entry)) continue;  // returned on an earlier page
    }
    // Tested after the skips above and before adding, so a page is truncated only when a further
    // new entry exists. Leftover keys of a group already listed do not count as more.
    if (count == max_keys) {
      page.truncated = true;
      break;
    }
    ++count;
    if (is_prefix) {
      page.prefixes.push_back(entry);
      page.last = entry;
    } else {
      page.objects.push_back(it->second.info);
      page.last = key;
    }
  }
  return page;
}

// The object layer over the shared store. Operations it does not override fall to
// GatewayUnsupported. Several methods run in steps, with mu released while bodies are read or
// delays are slept.
class Layer final : public GatewayUnsupported {
 public:
  Layer(std::shared_ptr<Store> store, Options options)
      : store_(std::move(store)), options_(options) {}

  Error Shutdown(const Context&) override { return {}; }
  s3::StorageInfo StorageInfo(const Context&) override { return {}; }

  Error MakeBucketWithLocation(const Context&, const std::string& bucket,
                               const std::string&) override {
    std::lock_guard lock(store_->mu);
    if (store_->buckets.contains(bucket)) return BucketAlreadyExists(bucket);
    // Indexing creates the bucket; the check above, under the same lock, ensures that it does not
    // touch an existing one.
    store_->buckets[bucket].created = std::chrono::system_clock::now();
    return {};
  }

  Result<BucketInfo> GetBucketInfo(const Context&, const std::string& bucket) override {
    std::lock_guard lock(store_->mu);
    auto it = store_->buckets.find(bucket);
    if (it == store_->buckets.end()) return BucketNotFound(bucket);
    return BucketInfo{bucket, it->second.created};
  }

  Result<std::vector<BucketInfo>> ListBuckets(const Context&) override {
    std::lock_guard lock(store_->mu);
    std::vector<BucketInfo> out;
    for (const auto& [name, b] : store_->buckets) out.push_back({name, b.created});
    return out;
  }

  Error DeleteBucket(const Context&, const std::string& bucket) override {
    std::lock_guard lock(store_->mu);
    auto it = store_->buckets.find(bucket);
    if (it == store_->buckets.end()) return BucketNotFound(bucket);
    // Only an empty bucket may go, since erasing the entry would drop its objects too.
    if (!it->second.objects.empty()) return BucketNotEmpty(bucket);
    store_->buckets.erase(it);
    return {};
  }

  Result<ListObjectsInfo> ListObjects(const Context&, const std::string& bucket,
                                      const std::string& prefix, const std::string& marker,
                                      const std::string& delimiter, int max_keys) override {
    std::lock_guard lock(store_->mu);
    auto it = store_->buckets.find(bucket);
    if (it == store_->buckets.end()) return BucketNotFound(bucket);
    Page page = List(it->second, prefix, marker, delimiter, max_keys);
    ListObjectsInfo out;
    out.is_truncated = page.truncated;
    // A next marker is given only when more entries remain. It may be a common prefix, which List
    // recognises on the next call.
    if (page.truncated) out.next_marker = page.last;
    out.objects = std::move(page.objects);
    out.prefixes = std::move(page.prefixes);
    return out;
  }

  Result<ListObjectsV2Info> ListObjectsV2(const Context&, const std::string& bucket,
                                          const std::string& prefix, const std::string& token,
                                          const std::string& delimiter, int max_keys, bool,
                                          const std::string& start_after) override {
    // A continuation token takes precedence over start_after, because it records how far the
    // listing has already come.
    std::string after = start_after;
    if (!token.empty()) {
      auto key = DecodeListToken(token);
      if (!key) return apierror::Make(apierror::kInvalidContinuationToken);
      after = *key;
    }
    std::lock_guard lock(store_->mu);
    auto it = store_->buckets.find(bucket);
    if (it == store_->buckets.end()) return BucketNotFound(bucket);
    Page page = List(it->second, prefix, after, delimiter, max_keys);
    ListObjectsV2Info out;
    out.continuation_token = token;
    out.is_truncated = page.truncated;
    // The token wraps the same resume point that ListObjects returns as a plain marker.
    if (page.truncated) out.next_continuation_token = EncodeListToken(page.last);
    out.objects = std::move(page.objects);
    out.prefixes = std::move(page.prefixes);
    return out;
  }

  // Returns a copy made under the lock. The copy shares ownership of the bytes, so the caller can
  // go on using them after the object is replaced or deleted. It takes mu itself, so it must not
  // be called with mu held.
  Result<Object> Find(const std::string& bucket, const std::string& object) {
    std::lock_guard lock(store_->mu);
    auto it = store_->buckets.find(bucket);
    if (it == store_->buckets.end()) return BucketNotFound(bucket);
    auto o = it->second.objects.find(object);
    if (o == it->second.objects.end()) return ObjectNotFound(bucket, object);
    return o->second;
  }

  // Writes from a snapshot with mu released, so a slow client does not block other requests.
  Error GetObject(const Context&, const std::string& bucket, const std::string& object,
                  int64_t start, int64_t length, io::Writer& writer, const std::string&) override {
    KUVRA_ASSIGN_OR_RETURN(Object o, Find(bucket, object));
    int64_t size = o.info.size;
    // A length of -1 means up to the end. For size 10, start 4 with length 6 passes (4 + 6 = 10)
    // and length 7 is refused; start 10 with length -1 passes and yields no bytes.
    if (start < 0 || length < -1 || (length >= 0 && size < start + length) || start > size) {
      return InvalidRange(start, start + length, size);
    }
    if (length == -1) length = size - start;
    if (options_.discard_data) {
      // The bytes are gone: answer the stored length in zeros.
      static const std::string k_zeros(64 << 10, '\0');
      while (length > 0) {
        // The last chunk may be short: 150000 bytes go out as 65536, 65536 and 18928.
        size_t n = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(k_zeros.size())));
        if (auto err = writer.Write(io::AsBytes(k_zeros).first(n)).err) return err;
        length -= static_cast<int64_t>(n);
      }
      return {};
    }
    auto view = io::AsBytes(*o.data).subspan(static_cast<size_t>(start),
                                              static_cast<size_t>(length));
    return writer.Write(view).err;
  }

  Result<ObjectInfo> GetObjectInfo(const Context&, const std::string& bucket,
                                   const std::string& object) override {
    KUVRA_ASSIGN_OR_RETURN(Object o, Find(bucket, object));
    return o.info;
  }

  // Reads the whole body; the framework's reader reports digest failures as
  // the final read's error.
  Result<Data> ReadBody(HashReader& data) {
    auto out = std::make_shared<std::string>();
    std::string scratch(1 << 20, '\0');
    for (;;) {
      auto buf = io::ByteSpan(reinterpret_cast<uint8_t*>(scratch.data()), scratch.size());
      auto [n, err] = data.Read(buf);
      // Append before looking at the error, because a read may deliver its last bytes together
      // with the end of the stream.
      if (!options_.discard_data) out->append(scratch.data(), n);
      if (err.Is(io::ErrEOF)) break;
      // A failure drops what was read so far, so a body with a bad digest is not stored.
      if (err) return err;
    }
    return Data(out);
  }

  // An early refusal, made before the body is read. The lock is released on return, so Keep has to
  // check again.
  Error CheckBucket(const std::string& bucket) {
    std::lock_guard lock(store_->mu);
    if (!store_->buckets.contains(bucket)) return BucketNotFound(bucket);
    return {};
  }

  // Writes the finished object, replacing any earlier one of that name as a whole. The size is
  // passed separately because data is empty in discard mode.
  Result<ObjectInfo> Keep(const std::string& bucket, const std::string& object, Data data,
                           int64_t size, std::string etag, Metadata metadata) {
    ObjectInfo info;
    info.bucket = bucket;
    info.name = object;
    info.mod_time = std::chrono::system_clock::now();
    info.size = size;
    info.etag = std::move(etag);
    // The content type has a field of its own, so it is taken out of the metadata and does not
    // appear twice.
    if (auto ct = metadata.find("content-type"); ct != metadata.end()) {
      info.content_type = ct->second;
      metadata.erase(ct);
    }
    info.user_defined = std::move(metadata);
    std::lock_guard lock(store_->mu);
    // The bucket may have been deleted since the caller's check. Looking it up instead of indexing
    // keeps a late write from bringing it back.
    auto it = store_->buckets.find(bucket);
    if (it == store_->buckets.end()) return BucketNotFound(bucket);
    it->second.objects[object] = Object{info, std::move(data)};
    return info;
  }

  Result<ObjectInfo> PutObject(const Context&, const std::string& bucket,
                               const std::string& object, HashReader& data,
                               Metadata metadata) override {
    KUVRA_RETURN_IF_ERROR(CheckBucket(bucket));
    KUVRA_ASSIGN_OR_RETURN(Data body, ReadBody(data));
    // The byte count and the digest are final only after ReadBody has consumed the stream.
    return Keep(bucket, object, body, data.BytesRead(), data.MD5Hex(), std::move(metadata));
  }

  Result<ObjectInfo> CopyObject(const Context&, const std::string& src_bucket,
                                const std::string& src_object, const std::string& dst_bucket,
                                const std::string& dst_object, const ObjectInfo& src_info,
                                MetadataDirective) override {
    // Taken before the delay, so the copy has the source's bytes as they were at this point,
    // whatever happens to the source during the sleep.
    KUVRA_ASSIGN_OR_RETURN(Object src, Find(src_bucket, src_object));
    std::this_thread::sleep_for(options_.slow_ops);
    Metadata md = src_info.user_defined;
    // Puts the content type back where Keep looks for it.
    if (!src_info.content_type.empty()) md["content-type"] = src_info.content_type;
    // The new object shares the source's bytes, and takes over its size and ETag without hashing
    // again.
    return Keep(dst_bucket, dst_object, src.data, src.info.size, src.info.etag, std::move(md));
  }

  Error DeleteObject(const Context&, const std::string& bucket,
                     const std::string& object) override {
    std::lock_guard lock(store_->mu);
    auto it = store_->buckets.find(bucket);
    if (it == store_->buckets.end()) return BucketNotFound(bucket);
    // A missing key is an error here; the DeleteObject and DeleteObjects handlers turn it into
    // success.
    if (it->second.objects.erase(object) == 0) return ObjectNotFound(bucket, object);
    return {};
  }

  Result<std::string> NewMultipartUpload(const Context&, const std::string& bucket,
                                         const std::string& object, Metadata metadata) override {
    KUVRA_RETURN_IF_ERROR(CheckBucket(bucket));
    uint64_t seq = store_->next_upload.fetch_add(1);
    std::string id = UploadID(seq);
    std::lock_guard lock(store_->mu);
    store_->uploads[id] = Upload{bucket, object, std::move(metadata),
                                 std::chrono::system_clock::now(), {}, seq};
    return id;
  }

  // The caller must hold mu, and may use the returned pointer only until it releases the lock. An
  // ID used with the wrong bucket or key gets the same answer as an unknown one.
  Result<Upload*> FindUpload(const std::string& bucket, const std::string& object,
                             const std::string& id) {
    auto it = store_->uploads.find(id);
    if (it == store_->uploads.end() || it->second.bucket != bucket ||
        it->second.object != object) {
      return apierror::Make(apierror::kNoSuchUpload);
    }
    return &it->second;
  }

  Result<PartInfo> PutObjectPart(const Context&, const std::string& bucket,
                                 const std::string& object, const std::string& upload_id,
                                 int part_id, HashReader& data) override {
    {
      std::lock_guard lock(store_->mu);
      // Refuses an unknown upload before reading what may be a large body.
      KUVRA_RETURN_IF_ERROR(FindUpload(bucket, object, upload_id).err());
    }
    KUVRA_ASSIGN_OR_RETURN(Data body, ReadBody(data));
    Part part{body, data.MD5Hex(), std::chrono::system_clock::now(), data.BytesRead()};
    std::lock_guard lock(store_->mu);
    // Looked up a second time, because the upload may have been aborted or completed while the
    // body was being read.
    KUVRA_ASSIGN_OR_RETURN(Upload * up, FindUpload(bucket, object, upload_id));
    up->parts[part_id] = part;
    return PartInfo{part_id, part.modified, part.etag, data.BytesRead()};
  }

  Error AbortMultipartUpload(const Context&, const std::string& bucket, const std::string& object,
                             const std::string& upload_id) override {
    std::lock_guard lock(store_->mu);
    KUVRA_RETURN_IF_ERROR(FindUpload(bucket, object, upload_id).err());
    store_->uploads.erase(upload_id);
    return {};
  }

  // Works on a snapshot of the upload so that joining the parts does not hold mu; the copy is
  // cheap, as the parts share their bytes. Parts the client does not list are left out of the
  // object.
  Result<ObjectInfo> CompleteMultipartUpload(const Context&, const std::string& bucket,
                                             const std::string& object,
                                             const std::string& upload_id,
                                             std::vector<CompletePart> parts) override {
    std::this_thread::sleep_for(options_.slow_ops);
    Upload up;
    {
      std::lock_guard lock(store_->mu);
      KUVRA_ASSIGN_OR_RETURN(Upload * found, FindUpload(bucket, object, upload_id));
      up = *found;
    }
    auto data = std::make_shared<std::string>();
    int64_t size = 0;
    auth::Hash digests(auth::HashAlgo::kMD5);
    for (const auto& p : parts) {
      auto it = up.parts.find(p.part_number);
      // An empty ETag in the request skips the comparison. A return here leaves the upload in
      // place, so the client can try again.
      if (it == up.parts.end() || (!p.etag.empty() && p.etag != it->second.etag)) {
        return apierror::Make(apierror::kInvalidPart);
      }
      if (!options_.discard_data) data->append(*it->second.data);
      size += it->second.size;
      // Feeds the raw digests, not their hex text: two parts contribute 2 x 16 = 32 bytes, and the
      // resulting ETag ends in "-2".
      digests.Update(strings::HexDecode(it->second.etag).value_or(""));
    }
    std::string etag = fmt::format("{}-{}", strings::HexEncode(digests.Final()), parts.size());
    {
      std::lock_guard lock(store_->mu);
      // The erase settles races: of two completions of one upload, or a completion and an abort,
      // only the one that removes the entry goes on.
      if (store_->uploads.erase(upload_id) == 0) return apierror::Make(apierror::kNoSuchUpload);
    }
    return Keep(bucket, object, data, size, etag, up.metadata);
  }

  Result<ListPartsInfo> ListObjectParts(const Context&, const std::string& bucket,
                                        const std::string& object, const std::string& upload_id,
                                        int marker, int max_parts) override {
    std::lock_guard lock(store_->mu);
    KUVRA_ASSIGN_OR_RETURN(Upload * up, FindUpload(bucket, object, upload_id));
    ListPartsInfo out;
    out.bucket = bucket;
    out.object = object;
    out.upload_id = upload_id;
    out.part_number_marker = marker;
    out.max_parts = max_parts;
    out.user_defined = up->metadata;
    // Starts strictly past the marker. With parts 1, 2 and 5, marker 1 and a limit of 1, the
    // answer is part 2, next marker 2, truncated because 5 remains.
    for (auto it = up->parts.upper_bound(marker); it != up->parts.end(); ++it) {
      if (static_cast<int>(out.parts.size()) == max_parts) {
        out.is_truncated = true;
        break;
      }
      out.parts.push_back({it->first, it->second.modified, it->second.etag, it->second.size});
      out.next_part_number_marker = it->first;
    }
    return out;
  }

  Result<ListMultipartsInfo> ListMultipartUploads(const Context&, const std::string& bucket,
                                                  const std::string& prefix,
                                                  const std::string& key_marker,
                                                  const std::string& upload_id_marker,
                                                  const std::string& delimiter,
                                                  int max_uploads) override {
    std::lock_guard lock(store_->mu);
    if (!store_->buckets.contains(bucket)) return BucketNotFound(bucket);
    ListMultipartsInfo out;
    out.key_marker = key_marker;
    out.upload_id_marker = upload_id_marker;
    out.prefix = prefix;
    out.delimiter = delimiter;
    out.max_uploads = max_uploads;
    // S3's order: by key, and the uploads of one key in initiation order.
    // Past key-marker; with upload-id-marker as well, the uploads of the
    // marker's key initiated after that upload come first. upload-id-marker
    // alone is ignored.
    std::optional<uint64_t> after_seq;
    if (!key_marker.empty() && !upload_id_marker.empty()) {
      after_seq = UploadSeq(upload_id_marker);
      // A malformed marker is refused rather than treated as absent, which would silently skip the
      // rest of that key's uploads.
      if (!after_seq) return apierror::Make(apierror::kInvalidArgument);
    }
    std::vector<const Upload*> found;
    for (const auto& [id, up] : store_->uploads) {
      if (up.bucket != bucket || !up.object.starts_with(prefix)) continue;
      if (!key_marker.empty()) {
        if (up.object < key_marker) continue;
        // Only the number is compared, so paging goes on even if the marker's upload has since
        // been aborted. After key "a" and "Upload2", upload 10 of "a" still follows.
        if (up.object == key_marker && (!after_seq || up.seq <= *after_seq)) continue;
      }
      found.push_back(&up);
    }
    // The map sorts IDs as text, which puts "Upload10" before "Upload2"; comparing seq gives the
    // order of initiation. The pointers stay valid because mu is held throughout.
    std::sort(found.begin(), found.end(), [](const Upload* a, const Upload* b) {
      return std::tie(a->object, a->seq) < std::tie(b->object, b->seq);
    });
    for (const Upload* up : found) {
      if (static_cast<int>(out.uploads.size()) == max_uploads) {
        out.is_truncated = true;
        break;
      }
      out.uploads.push_back({up->object, UploadID(up->seq), up->initiated});
      out.next_key_marker = up->object;
      out.next_upload_id_marker = UploadID(up->seq);
    }
    return out;
  }

  Error SetBucketPolicy(const Context&, const std::string& bucket,
                        const std::string& policy) override {
    std::lock_guard lock(store_->mu);
    auto it = store_->buckets.find(bucket);
    if (it == store_->buckets.end()) return BucketNotFound(bucket);
    it->second.policy = policy;
    return {};
  }

 private:
  std::shared_ptr<Store> store_;
  Options options_;
};

// Owns the store jointly with its layers, so the data lives until the last of them is gone.
class MemoryGateway final : public Gateway {
 public:
  explicit MemoryGateway(Options options)
      : store_(std::make_shared<Store>()), options_(options) {}
  std::string Name() const override { return "memory"; }
  NewLayerResult NewGatewayLayer(const Credentials&) override {
    // Credentials are not consulted, and the new layer sees the buckets that exist already.
    return {std::make_shared<Layer>(store_, options_), {}};
  }
  bool Production() const override { return false; }

 private:
  std::shared_ptr<Store> store_;
  Options options_;
};

}  // namespace

std::unique_ptr<Gateway> NewGateway(Options options) {
  return std::make_unique<MemoryGateway>(options);
}

}  // namespace kuvra::platform::s3::memory
