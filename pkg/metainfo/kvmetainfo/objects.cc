/*
 * Rebuilds an object's description from the pointer of its last segment and serves it as objects,
 * streams and listings. GetInfo is the shared path: it reads the bucket, encrypts the path,
 * fetches the pointer and decrypts the stream record, and GetObject, GetObjectStream and Commit
 * all go through it. A read-only stream keeps that snapshot with the encrypted path and a derived
 * key, then resolves segments one at a time on request. Creating an object only builds a record in
 * memory. Read-only streams and mutable objects hold a bare DB pointer, so the DB must outlive
 * them.
 */
#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/metainfo/kvmetainfo/internal.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "storage/storage.h"

namespace kuvra::pkg::metainfo::kvmetainfo {
namespace {

const kuvra::Error& NotImplemented() {
  // One shared error, built on first use; callers return copies of it.
  static const kuvra::Error err = kuvra::Error::Sentinel("not implemented");
  return err;
}

// The encrypted object path: the encrypted full path without its bucket.
std::string DropBucket(const std::string& encrypted_path) {
  // Cuts at the first slash only, so "b/x/y" gives "x/y" and later slashes stay in the object
  // path. Text without a slash gives an empty path.
  size_t slash = encrypted_path.find('/');
  return slash == std::string::npos ? std::string() : encrypted_path.substr(slash + 1);
}

// Merges the decrypted stream record, the segment's times and the redundancy settings into one
// Object. Sizes follow from the segment counts: 3 segments of 64 bytes with a last one of 10 give
// 64 * 2 + 10 = 138. Undecodable metadata is the only failure.
Result<Object> ObjectStreamFromMeta(const Bucket& bucket, const std::string& path,
                                    const storage::segments::Meta& last_segment, const ::streams::StreamInfo& info,
                                    const ::streams::StreamMeta& stream_meta, const ::pointerdb::RedundancyScheme& rs) {
  Nonce nonce;
  EncryptedPrivateKey enc_key;
  // Without last-segment metadata the nonce keeps its default and the key stays empty; both are
  // still copied into the Object below.
  if (stream_meta.has_last_segment_meta()) {
    nonce = storage::streams::NonceFromBytes(stream_meta.last_segment_meta().key_nonce());
    const auto& k = stream_meta.last_segment_meta().encrypted_key();
    enc_key.assign(k.begin(), k.end());
  }
  ::objects::SerializableMeta sm;
  KUVRA_RETURN_IF_ERROR(pb::Decode(info.metadata(), &sm));
  Object obj;
  obj.version = 0;
  obj.bucket = bucket;
  obj.path = path;
  obj.is_prefix = false;
  obj.metadata = {sm.user_defined().begin(), sm.user_defined().end()};
  obj.content_type = sm.content_type();
  obj.etag = sm.etag();
  // The last segment's modification time is the only one at hand, so it serves as both creation
  // and modification time.
  obj.created = last_segment.modified;
  obj.modified = last_segment.modified;
  obj.expires = last_segment.expiration;
  // Wraps like the 64-bit arithmetic of the stored format.
  obj.size = static_cast<int64_t>(static_cast<uint64_t>(info.segments_size()) *
                                      static_cast<uint64_t>(info.number_of_segments() - 1) +
                                  static_cast<uint64_t>(info.last_segment_size()));
  obj.segment_count = info.number_of_segments();
  obj.fixed_segment_size = info.segments_size();
  auto& r = obj.Redundancy();
  r.algorithm = RedundancyAlgorithm::ReedSolomon;
  r.share_size = rs.erasure_share_size();
  r.required_shares = static_cast<int16_t>(rs.min_req());
  r.repair_shares = static_cast<int16_t>(rs.repair_threshold());
  r.optimal_shares = static_cast<int16_t>(rs.success_threshold());
  r.total_shares = static_cast<int16_t>(rs.total());
  // The stored number is cast straight to Cipher, so the enum's values must keep matching the
  // numbers in stored stream records.
  obj.Encryption().cipher = static_cast<Cipher>(static_cast<uint8_t>(stream_meta.encryption_type()));
  obj.Encryption().block_size = stream_meta.encryption_block_size();
  obj.last_segment.size = info.last_segment_size();
  obj.last_segment.encrypted_key_nonce = nonce;
  obj.last_segment.encrypted_key = enc_key;
  return obj;
}

// Hands out a copy of the Object it was made with. It takes no part in later commits, so a Commit
// on the parent object does not change what Info returns here.
class MutableStreamImpl final : public MutableStream {
 public:
  explicit MutableStreamImpl(Object info) : info_(std::move(info)) {}
  kuvra::Error AddSegments(const Context&, const std::vector<Segment>&) override { return NotImplemented(); }
  Object Info() const override { return info_; }
  kuvra::Error UpdateSegments(const Context&, const std::vector<Segment>&) override { return NotImplemented(); }

 private:
  Object info_;
};

class MutableObjectImpl final : public MutableObject {
 public:
  MutableObjectImpl(DB* db, Object info) : db_(db), info_(std::move(info)) {}
  // Sends nothing of the local record: it looks the object up again and takes over what the
  // satellite reports, which replaces the values given to CreateObject. When the look-up fails,
  // info_ becomes a default Object and the error is returned.
  kuvra::Error Commit(const Context& ctx) override {
    auto res = db_->GetInfo(ctx, info_.bucket.name, info_.path);
    info_ = res ? res->second : Object{};
    return res.err();
  }
  Result<std::unique_ptr<MutableStream>> ContinueStream(const Context&) override { return NotImplemented(); }
  Result<std::unique_ptr<MutableStream>> CreateStream(const Context&) override {
    return std::unique_ptr<MutableStream>(std::make_unique<MutableStreamImpl>(info_));
  }
  kuvra::Error DeleteStream(const Context&) override { return NotImplemented(); }
  Object Info() const override { return info_; }

 private:
  DB* db_;
  Object info_;
};

// Segment counts, sizes and the last segment's key come from the snapshot taken when the stream
// was opened, whereas pointers are fetched anew for each segment. The object is therefore not
// looked up again if it changes meanwhile.
class ReadOnlyStreamImpl final : public ReadOnlyStream {
 public:
  ReadOnlyStreamImpl(DB* db, Object info, std::string encrypted_path, Key stream_key)
      : db_(db), info_(std::move(info)), encrypted_path_(std::move(encrypted_path)), stream_key_(stream_key) {}

  Object Info() const override { return info_; }

  Result<SegmentList> Segments(const Context& ctx, int64_t index, int64_t limit) override {
    return mon.Trace("Segments", ctx, [&](const Context& ctx) -> Result<SegmentList> {
      if (index < 0) return kuvra::Error::New("invalid argument");
      // Zero or a negative limit means the default of 8. With 12 segments, index 2 and limit 0,
      // the loop returns segments 2 to 9 and stops at index 10, so more is true because 10 < 12.
      if (limit <= 0) limit = kDefaultSegmentLimit;
      SegmentList out;
      // Starting at or past the end is no error: the list is empty and more keeps its default.
      if (index >= info_.segment_count) return out;
      for (; index < info_.segment_count && static_cast<int64_t>(out.items.size()) < limit; index++) {
        auto seg = segment(ctx, index);
        // One failing segment fails the whole call; the segments gathered so far are dropped.
        if (!seg) return seg.error();
        out.items.push_back(std::move(*seg));
      }
      out.more = index < info_.segment_count;
      return out;
    });
  }

  Result<SegmentList> SegmentsAt(const Context& ctx, int64_t offset, int64_t limit) override {
    return mon.Trace("SegmentsAt", ctx, [&](const Context& ctx) -> Result<SegmentList> {
      // An offset can be turned into an index only when segments have a fixed positive size, which
      // also keeps the division from dividing by zero. With 64-byte segments, offset 150 gives
      // index 2, the segment that covers bytes 128 to 191.
      if (info_.fixed_segment_size <= 0) return NotImplemented();
      return Segments(ctx, offset / info_.fixed_segment_size, limit);
    });
  }

 private:
  Result<Segment> segment(const Context& ctx, int64_t index) {
    return mon.Trace("segment", ctx, [&](const Context& ctx) -> Result<Segment> {
      return SegmentAt(ctx, index);
    });
  }

  // Collects a segment's size and wrapped key, unwraps the key, then asks the satellite for the
  // pointer that tells where the data is. Remote segments come back as a list of pieces, inline
  // ones as decrypted bytes.
  Result<Segment> SegmentAt(const Context& ctx, int64_t index) {
    Segment seg;
    seg.index = index;
    // The last segment is special twice over: its key and nonce travel in the stream record,
    // already held in info_, and the satellite addresses it as -1 instead of by its index. In a
    // 3-segment object, index 2 is asked for as -1, while 0 and 1 go by number.
    const bool is_last = index + 1 == info_.segment_count;
    if (is_last) {
      seg.size = info_.last_segment.size;
      seg.encrypted_key_nonce = info_.last_segment.encrypted_key_nonce;
      seg.encrypted_key = info_.last_segment.encrypted_key;
    } else {
      // Earlier segments keep their own key and nonce in their metadata, so each of them costs
      // this extra request before the pointer look-up.
      KUVRA_ASSIGN_OR_RETURN(auto got, db_->segments()->Get(ctx, storage::streams::GetSegmentPath(encrypted_path_, index)));
      ::streams::SegmentMeta sm;
      KUVRA_RETURN_IF_ERROR(pb::Decode(got.meta.data, &sm));
      seg.size = info_.fixed_segment_size;
      seg.encrypted_key_nonce = storage::streams::NonceFromBytes(sm.key_nonce());
      seg.encrypted_key.assign(sm.encrypted_key().begin(), sm.encrypted_key().end());
    }
    const Cipher cipher = info_.Encryption().cipher;
    KUVRA_ASSIGN_OR_RETURN(Key content_key,
                           storage::streams::DecryptContentKey(seg.encrypted_key, cipher, stream_key_, seg.encrypted_key_nonce));
    // Content nonces count from 1, so index 0 uses number 1. This must agree with the numbering
    // used when the segment was encrypted, or the inline data cannot be decrypted.
    KUVRA_ASSIGN_OR_RETURN(Nonce nonce, storage::streams::SegmentNonce(index + 1));

    // encrypted_path_ starts with the bucket in clear, while SegmentInfo takes the bucket and the
    // encrypted object path separately.
    size_t slash = encrypted_path_.find('/');
    std::string bucket = encrypted_path_.substr(0, slash);
    std::string enc_object = slash == std::string::npos ? std::string() : encrypted_path_.substr(slash + 1);
    KUVRA_ASSIGN_OR_RETURN(auto pointer, db_->metainfo()->SegmentInfo(ctx, bucket, enc_object, is_last ? -1 : index));
    // With no pointer to read, the segment still carries its index, size and key, but neither
    // pieces nor inline data.
    if (!pointer) return seg;
    if (pointer->type() != ::pointerdb::Pointer::INLINE) {
      seg.piece_id = pb::IDOf<PieceID>(pointer->remote().root_piece_id());
      for (const auto& p : pointer->remote().remote_pieces()) {
        seg.pieces.push_back(Piece{static_cast<uint8_t>(p.piece_num()), pb::IDOf<NodeID>(p.node_id())});
      }
    } else {
      KUVRA_ASSIGN_OR_RETURN(seg.inline_data, encryption::Decrypt(io::AsBytes(pointer->inline_segment()), cipher,
                                                             content_key, nonce));
    }
    return seg;
  }

  DB* db_;
  Object info_;
  std::string encrypted_path_;
  Key stream_key_;
};

}  // namespace

Result<std::pair<std::shared_ptr<const DB::ObjectInfo>, Object>> DB::GetInfo(const Context& ctx,
                                                                             const std::string& bucket,
                                                                             const std::string& path) {
  using Out = std::pair<std::shared_ptr<const ObjectInfo>, Object>;
  return mon.Trace("getInfo", ctx, [&](const Context& ctx) -> Result<Out> {
    // The bucket comes first for two reasons: its path_cipher is needed to encrypt the path, and a
    // bucket error is thus reported ahead of an empty path.
    KUVRA_ASSIGN_OR_RETURN(Bucket b, project_->GetBucket(ctx, bucket));
    if (path.empty()) return ErrNoPath.New();
    auto info = std::make_shared<ObjectInfo>();
    info->fullpath = bucket + "/" + path;
    KUVRA_ASSIGN_OR_RETURN(info->encrypted_path,
                           storage::streams::EncryptAfterBucket(info->fullpath, b.path_cipher, *root_key_));
    auto pointer = metainfo_->SegmentInfo(ctx, bucket, DropBucket(info->encrypted_path), -1);
    if (!pointer) {
      kuvra::Error err = pointer.error();
      // Adds the ErrObjectNotFound class to a missing key, so callers can tell an absent object
      // from other failures, which pass unchanged.
      if (::kuvra::storage::ErrKeyNotFound.Has(err)) err = ErrObjectNotFound.Wrap(err);
      return err;
    }
    ::pointerdb::RedundancyScheme rs;
    if (*pointer && (*pointer)->type() == ::pointerdb::Pointer::REMOTE) {
      rs = (*pointer)->remote().redundancy();
    } else {
      // Only a remote pointer carries redundancy settings. For others, -1 in every number marks
      // them as not applicable, and since these are not 0, the resulting scheme does not count as
      // IsZero.
      rs.set_min_req(-1);
      rs.set_total(-1);
      rs.set_repair_threshold(-1);
      rs.set_success_threshold(-1);
      rs.set_erasure_share_size(-1);
    }
    info->last_segment_meta = storage::segments::ConvertMeta(*pointer);
    // Decryption works from the path in clear, which is why fullpath is kept beside the encrypted
    // one.
    KUVRA_ASSIGN_OR_RETURN(auto si, storage::streams::DecryptStreamInfo(ctx, info->last_segment_meta.data,
                                                                        info->fullpath, *root_key_,
                                                                        streams_->DataCipher()));
    info->stream_meta = si.stream_meta;
    KUVRA_RETURN_IF_ERROR(pb::Decode(si.stream_info, &info->stream_info));
    KUVRA_ASSIGN_OR_RETURN(Object obj,
                           ObjectStreamFromMeta(b, path, info->last_segment_meta, info->stream_info, info->stream_meta, rs));
    // Moves the pointer out, so this must stay after the steps above that still read it. The
    // Object is already complete here, and rs holds its own copy of the settings.
    if (*pointer && (*pointer)->type() == ::pointerdb::Pointer::INLINE) info->inline_pointer = std::move(**pointer);
    return Out{std::move(info), std::move(obj)};
  });
}

Result<Object> DB::GetObject(const Context& ctx, const std::string& bucket, const std::string& path) {
  return mon.Trace("GetObject", ctx, [&](const Context& ctx) -> Result<Object> {
    KUVRA_ASSIGN_OR_RETURN(auto res, GetInfo(ctx, bucket, path));
    return std::move(res.second);
  });
}

Result<std::unique_ptr<ReadOnlyStream>> DB::GetObjectStream(const Context& ctx, const std::string& bucket,
                                                            const std::string& path) {
  return GetObjectStream(ctx, bucket, path, nullptr);
}

Result<std::unique_ptr<ReadOnlyStream>> DB::GetObjectStream(const Context& ctx, const std::string& bucket,
                                                            const std::string& path,
                                                            std::optional<FetchedLastSegment>* fetched) {
  using Out = std::unique_ptr<ReadOnlyStream>;
  return mon.Trace("GetObjectStream", ctx, [&](const Context& ctx) -> Result<Out> {
    KUVRA_ASSIGN_OR_RETURN(auto res, GetInfo(ctx, bucket, path));
    // Derived from the clear path and the root key. The stream uses it to unwrap the key of each
    // segment, not to decrypt data directly.
    KUVRA_ASSIGN_OR_RETURN(Key key, encryption::DeriveContentKey(res.first->fullpath, *root_key_));
    // Reached only after the look-up and key derivation succeed, so a failed call leaves *fetched
    // as it was. On success it is cleared first, so an earlier result cannot pass for this
    // object's when the last segment is remote.
    if (fetched) {
      fetched->reset();
      if (res.first->inline_pointer) {
        *fetched = FetchedLastSegment{bucket, DropBucket(res.first->encrypted_path), *res.first->inline_pointer};
      }
    }
    return Out(std::make_unique<ReadOnlyStreamImpl>(this, std::move(res.second), res.first->encrypted_path, key));
  });
}

// Checks that the bucket can be read and fills in defaults, but writes nothing to the satellite.
// The returned object lives in memory until its Commit looks up what has been stored.
Result<std::unique_ptr<MutableObject>> DB::CreateObject(const Context& ctx, const std::string& bucket,
                                                        const std::string& path, const kuvra::CreateObject& req) {
  using Out = std::unique_ptr<MutableObject>;
  return mon.Trace("CreateObject", ctx, [&](const Context& ctx) -> Result<std::unique_ptr<MutableObject>> {
    auto b = project_->GetBucket(ctx, bucket);
    if (!b) return b.error();
    if (path.empty()) return ErrNoPath.New();
    Object info;
    info.bucket = *b;
    info.path = path;
    info.metadata = req.metadata;
    info.content_type = req.content_type;
    info.expires = req.expires;
    info.Redundancy() = req.Redundancy();
    info.Encryption() = req.Encryption();
    // Redundancy must be settled before encryption, because the default block size is taken from
    // the share size. With neither given, blocks are 1024 bytes; with a caller's share size of
    // 2048 and no encryption settings, they are 2048. A partly filled scheme is not zero and is
    // kept as given.
    if (info.Redundancy().IsZero()) info.Redundancy() = kDefaultRs;
    if (info.Encryption().IsZero()) {
      info.Encryption().cipher = kDefaultEs.cipher;
      info.Encryption().block_size = info.Redundancy().share_size;
    }
    return Out(std::make_unique<MutableObjectImpl>(this, std::move(info)));
  });
}

kuvra::Error DB::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& path) {
  return mon.Trace("DeleteObject", ctx, [&](const Context& ctx) -> kuvra::Error {
    // Needs no GetInfo: the bucket's object store takes the path in clear, and its error is
    // returned as it is.
    auto store = project_->buckets()->GetObjectStore(ctx, bucket);
    if (!store) return store.error();
    return (*store)->Delete(ctx, path);
  });
}

Result<ObjectList> DB::ListObjects(const Context& ctx, const std::string& bucket, const ListOptions& options) {
  return mon.Trace("ListObjects", ctx, [&](const Context& ctx) -> Result<ObjectList> {
    // The bucket record is read once and copied into every listed object.
    auto b = project_->GetBucket(ctx, bucket);
    if (!b) return b.error();
    auto store = project_->buckets()->GetObjectStore(ctx, bucket);
    if (!store) return store.error();
    // Turns the cursor and direction into exclusive bounds; an invalid direction fails here,
    // before any listing request.
    auto keys = ListingKeys(options.cursor, options.direction);
    if (!keys) return keys.error();
    auto items = (*store)->List(ctx, options.prefix, keys->first, keys->second, options.recursive, options.limit,
                                0xFFFFFFFFu);
    if (!items) return items.error();
    ObjectList out;
    out.bucket = bucket;
    out.prefix = options.prefix;
    out.more = items->more;
    // Items are filled from the listing's metadata alone, without a look-up per object. Stream
    // details such as segment_count, redundancy and the last segment's key keep their defaults;
    // GetObject supplies them.
    for (const auto& item : items->items) {
      Object obj;
      obj.bucket = *b;
      obj.path = item.path;
      obj.is_prefix = item.is_prefix;
      obj.metadata = item.meta.UserDefined();
      obj.content_type = item.meta.ContentType();
      obj.etag = item.meta.serializable.etag();
      obj.created = item.meta.modified;
      obj.modified = item.meta.modified;
      obj.expires = item.meta.expiration;
      obj.size = item.meta.size;
      obj.checksum.assign(item.meta.checksum.begin(), item.meta.checksum.end());
      out.items.push_back(std::move(obj));
    }
    return out;
  });
}

Result<ObjectList> DB::ListPendingObjects(const Context& ctx, const std::string&, const ListOptions&) {
  return mon.Trace("ListPendingObjects", ctx, [&](const Context&) -> Result<ObjectList> {
    return NotImplemented();
  });
}

Result<std::unique_ptr<MutableObject>> DB::ModifyObject(const Context& ctx, const std::string&, const std::string&) {
  return mon.Trace("ModifyObject", ctx, [&](const Context&) -> Result<std::unique_ptr<MutableObject>> {
    return NotImplemented();
  });
}

Result<std::unique_ptr<MutableObject>> DB::ModifyPendingObject(const Context& ctx, const std::string&,
                                                               const std::string&) {
  return mon.Trace("ModifyPendingObject", ctx, [&](const Context&) -> Result<std::unique_ptr<MutableObject>> {
    return NotImplemented();
  });
}

}  // namespace kuvra::pkg::metainfo::kvmetainfo
