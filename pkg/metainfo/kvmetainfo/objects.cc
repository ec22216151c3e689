#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/metainfo/kvmetainfo/internal.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "storage/storage.h"

namespace kuvra::pkg::metainfo::kvmetainfo {
namespace {

const kuvra::Error& NotImplemented() {
  static const kuvra::Error err = kuvra::Error::Sentinel("not implemented");
  return err;
}

// The encrypted object path: the encrypted full path without its bucket.
std::string DropBucket(const std::string& encryptedPath) {
  size_t slash = encryptedPath.find('/');
  return slash == std::string::npos ? std::string() : encryptedPath.substr(slash + 1);
}

Result<Object> ObjectStreamFromMeta(const Bucket& bucket, const std::string& path,
                                    const storage::segments::Meta& lastSegment, const ::streams::StreamInfo& info,
                                    const ::streams::StreamMeta& streamMeta, const ::pointerdb::RedundancyScheme& rs) {
  Nonce nonce;
  EncryptedPrivateKey encKey;
  if (streamMeta.has_last_segment_meta()) {
    nonce = storage::streams::NonceFromBytes(streamMeta.last_segment_meta().key_nonce());
    const auto& k = streamMeta.last_segment_meta().encrypted_key();
    encKey.assign(k.begin(), k.end());
  }
  ::objects::SerializableMeta sm;
  KUVRA_RETURN_IF_ERROR(pb::Decode(info.metadata(), &sm));
  Object obj;
  obj.Version = 0;
  obj.Bucket = bucket;
  obj.Path = path;
  obj.IsPrefix = false;
  obj.Metadata = {sm.user_defined().begin(), sm.user_defined().end()};
  obj.ContentType = sm.content_type();
  obj.ETag = sm.etag();
  obj.Created = lastSegment.Modified;
  obj.Modified = lastSegment.Modified;
  obj.Expires = lastSegment.Expiration;
  // Wraps like the 64-bit arithmetic of the stored format.
  obj.Size = static_cast<int64_t>(static_cast<uint64_t>(info.segments_size()) *
                                      static_cast<uint64_t>(info.number_of_segments() - 1) +
                                  static_cast<uint64_t>(info.last_segment_size()));
  obj.SegmentCount = info.number_of_segments();
  obj.FixedSegmentSize = info.segments_size();
  auto& r = obj.Redundancy();
  r.Algorithm = RedundancyAlgorithm::ReedSolomon;
  r.ShareSize = rs.erasure_share_size();
  r.RequiredShares = static_cast<int16_t>(rs.min_req());
  r.RepairShares = static_cast<int16_t>(rs.repair_threshold());
  r.OptimalShares = static_cast<int16_t>(rs.success_threshold());
  r.TotalShares = static_cast<int16_t>(rs.total());
  obj.Encryption().Cipher = static_cast<Cipher>(static_cast<uint8_t>(streamMeta.encryption_type()));
  obj.Encryption().BlockSize = streamMeta.encryption_block_size();
  obj.LastSegment.Size = info.last_segment_size();
  obj.LastSegment.EncryptedKeyNonce = nonce;
  obj.LastSegment.EncryptedKey = encKey;
  return obj;
}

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
  kuvra::Error Commit(const Context& ctx) override {
    auto res = db_->getInfo(ctx, info_.Bucket.Name, info_.Path);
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

class ReadOnlyStreamImpl final : public ReadOnlyStream {
 public:
  ReadOnlyStreamImpl(DB* db, Object info, std::string encryptedPath, Key streamKey)
      : db_(db), info_(std::move(info)), encryptedPath_(std::move(encryptedPath)), streamKey_(streamKey) {}

  Object Info() const override { return info_; }

  Result<SegmentList> Segments(const Context& ctx, int64_t index, int64_t limit) override {
    return mon.Trace("Segments", ctx, [&](const Context& ctx) -> Result<SegmentList> {
      if (index < 0) return kuvra::Error::New("invalid argument");
      if (limit <= 0) limit = defaultSegmentLimit;
      SegmentList out;
      if (index >= info_.SegmentCount) return out;
      for (; index < info_.SegmentCount && static_cast<int64_t>(out.Items.size()) < limit; index++) {
        auto seg = segment(ctx, index);
        if (!seg) return seg.error();
        out.Items.push_back(std::move(*seg));
      }
      out.More = index < info_.SegmentCount;
      return out;
    });
  }

  Result<SegmentList> SegmentsAt(const Context& ctx, int64_t offset, int64_t limit) override {
    return mon.Trace("SegmentsAt", ctx, [&](const Context& ctx) -> Result<SegmentList> {
      if (info_.FixedSegmentSize <= 0) return NotImplemented();
      return Segments(ctx, offset / info_.FixedSegmentSize, limit);
    });
  }

 private:
  Result<Segment> segment(const Context& ctx, int64_t index) {
    return mon.Trace("segment", ctx, [&](const Context& ctx) -> Result<Segment> {
      return doSegment(ctx, index);
    });
  }

  Result<Segment> doSegment(const Context& ctx, int64_t index) {
    Segment seg;
    seg.Index = index;
    const bool isLast = index + 1 == info_.SegmentCount;
    if (isLast) {
      seg.Size = info_.LastSegment.Size;
      seg.EncryptedKeyNonce = info_.LastSegment.EncryptedKeyNonce;
      seg.EncryptedKey = info_.LastSegment.EncryptedKey;
    } else {
      KUVRA_ASSIGN_OR_RETURN(auto got, db_->segments()->Get(ctx, storage::streams::GetSegmentPath(encryptedPath_, index)));
      ::streams::SegmentMeta sm;
      KUVRA_RETURN_IF_ERROR(pb::Decode(got.Meta.Data, &sm));
      seg.Size = info_.FixedSegmentSize;
      seg.EncryptedKeyNonce = storage::streams::NonceFromBytes(sm.key_nonce());
      seg.EncryptedKey.assign(sm.encrypted_key().begin(), sm.encrypted_key().end());
    }
    const Cipher cipher = info_.Encryption().Cipher;
    KUVRA_ASSIGN_OR_RETURN(Key contentKey,
                           storage::streams::DecryptContentKey(seg.EncryptedKey, cipher, streamKey_, seg.EncryptedKeyNonce));
    KUVRA_ASSIGN_OR_RETURN(Nonce nonce, storage::streams::SegmentNonce(index + 1));

    size_t slash = encryptedPath_.find('/');
    std::string bucket = encryptedPath_.substr(0, slash);
    std::string encObject = slash == std::string::npos ? std::string() : encryptedPath_.substr(slash + 1);
    KUVRA_ASSIGN_OR_RETURN(auto pointer, db_->metainfo()->SegmentInfo(ctx, bucket, encObject, isLast ? -1 : index));
    if (!pointer) return seg;
    if (pointer->type() != ::pointerdb::Pointer::INLINE) {
      seg.PieceID = pb::IDOf<PieceID>(pointer->remote().root_piece_id());
      for (const auto& p : pointer->remote().remote_pieces()) {
        seg.Pieces.push_back(Piece{static_cast<uint8_t>(p.piece_num()), pb::IDOf<NodeID>(p.node_id())});
      }
    } else {
      KUVRA_ASSIGN_OR_RETURN(seg.Inline, encryption::Decrypt(io::AsBytes(pointer->inline_segment()), cipher,
                                                             contentKey, nonce));
    }
    return seg;
  }

  DB* db_;
  Object info_;
  std::string encryptedPath_;
  Key streamKey_;
};

}  // namespace

Result<std::pair<std::shared_ptr<const DB::ObjectInfo>, Object>> DB::getInfo(const Context& ctx,
                                                                             const std::string& bucket,
                                                                             const std::string& path) {
  using Out = std::pair<std::shared_ptr<const ObjectInfo>, Object>;
  return mon.Trace("getInfo", ctx, [&](const Context& ctx) -> Result<Out> {
    KUVRA_ASSIGN_OR_RETURN(Bucket b, project_->GetBucket(ctx, bucket));
    if (path.empty()) return ErrNoPath.New();
    auto info = std::make_shared<ObjectInfo>();
    info->fullpath = bucket + "/" + path;
    KUVRA_ASSIGN_OR_RETURN(info->encryptedPath,
                           storage::streams::EncryptAfterBucket(info->fullpath, b.PathCipher, *rootKey_));
    auto pointer = metainfo_->SegmentInfo(ctx, bucket, DropBucket(info->encryptedPath), -1);
    if (!pointer) {
      kuvra::Error err = pointer.error();
      if (::kuvra::storage::ErrKeyNotFound.Has(err)) err = ErrObjectNotFound.Wrap(err);
      return err;
    }
    ::pointerdb::RedundancyScheme rs;
    if (*pointer && (*pointer)->type() == ::pointerdb::Pointer::REMOTE) {
      rs = (*pointer)->remote().redundancy();
    } else {
      rs.set_min_req(-1);
      rs.set_total(-1);
      rs.set_repair_threshold(-1);
      rs.set_success_threshold(-1);
      rs.set_erasure_share_size(-1);
    }
    info->lastSegmentMeta = storage::segments::ConvertMeta(*pointer);
    KUVRA_ASSIGN_OR_RETURN(auto si, storage::streams::DecryptStreamInfo(ctx, info->lastSegmentMeta.Data,
                                                                        info->fullpath, *rootKey_,
                                                                        streams_->DataCipher()));
    info->streamMeta = si.StreamMeta;
    KUVRA_RETURN_IF_ERROR(pb::Decode(si.StreamInfo, &info->streamInfo));
    KUVRA_ASSIGN_OR_RETURN(Object obj,
                           ObjectStreamFromMeta(b, path, info->lastSegmentMeta, info->streamInfo, info->streamMeta, rs));
    if (*pointer && (*pointer)->type() == ::pointerdb::Pointer::INLINE) info->inline_pointer = std::move(**pointer);
    return Out{std::move(info), std::move(obj)};
  });
}

Result<Object> DB::GetObject(const Context& ctx, const std::string& bucket, const std::string& path) {
  return mon.Trace("GetObject", ctx, [&](const Context& ctx) -> Result<Object> {
    KUVRA_ASSIGN_OR_RETURN(auto res, getInfo(ctx, bucket, path));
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
    KUVRA_ASSIGN_OR_RETURN(auto res, getInfo(ctx, bucket, path));
    KUVRA_ASSIGN_OR_RETURN(Key key, encryption::DeriveContentKey(res.first->fullpath, *rootKey_));
    if (fetched) {
      fetched->reset();
      if (res.first->inline_pointer) {
        *fetched = FetchedLastSegment{bucket, DropBucket(res.first->encryptedPath), *res.first->inline_pointer};
      }
    }
    return Out(std::make_unique<ReadOnlyStreamImpl>(this, std::move(res.second), res.first->encryptedPath, key));
  });
}

Result<std::unique_ptr<MutableObject>> DB::CreateObject(const Context& ctx, const std::string& bucket,
                                                        const std::string& path, const kuvra::CreateObject& req) {
  using Out = std::unique_ptr<MutableObject>;
  return mon.Trace("CreateObject", ctx, [&](const Context& ctx) -> Result<std::unique_ptr<MutableObject>> {
    auto b = project_->GetBucket(ctx, bucket);
    if (!b) return b.error();
    if (path.empty()) return ErrNoPath.New();
    Object info;
    info.Bucket = *b;
    info.Path = path;
    info.Metadata = req.Metadata;
    info.ContentType = req.ContentType;
    info.Expires = req.Expires;
    info.Redundancy() = req.Redundancy();
    info.Encryption() = req.Encryption();
    if (info.Redundancy().IsZero()) info.Redundancy() = DefaultRS;
    if (info.Encryption().IsZero()) {
      info.Encryption().Cipher = DefaultES.Cipher;
      info.Encryption().BlockSize = info.Redundancy().ShareSize;
    }
    return Out(std::make_unique<MutableObjectImpl>(this, std::move(info)));
  });
}

kuvra::Error DB::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& path) {
  return mon.Trace("DeleteObject", ctx, [&](const Context& ctx) -> kuvra::Error {
    auto store = project_->buckets()->GetObjectStore(ctx, bucket);
    if (!store) return store.error();
    return (*store)->Delete(ctx, path);
  });
}

Result<ObjectList> DB::ListObjects(const Context& ctx, const std::string& bucket, const ListOptions& options) {
  return mon.Trace("ListObjects", ctx, [&](const Context& ctx) -> Result<ObjectList> {
    auto b = project_->GetBucket(ctx, bucket);
    if (!b) return b.error();
    auto store = project_->buckets()->GetObjectStore(ctx, bucket);
    if (!store) return store.error();
    auto keys = ListingKeys(options.Cursor, options.Direction);
    if (!keys) return keys.error();
    auto items = (*store)->List(ctx, options.Prefix, keys->first, keys->second, options.Recursive, options.Limit,
                                0xFFFFFFFFu);
    if (!items) return items.error();
    ObjectList out;
    out.Bucket = bucket;
    out.Prefix = options.Prefix;
    out.More = items->More;
    for (const auto& item : items->Items) {
      Object obj;
      obj.Bucket = *b;
      obj.Path = item.Path;
      obj.IsPrefix = item.IsPrefix;
      obj.Metadata = item.Meta.UserDefined();
      obj.ContentType = item.Meta.ContentType();
      obj.ETag = item.Meta.Serializable.etag();
      obj.Created = item.Meta.Modified;
      obj.Modified = item.Meta.Modified;
      obj.Expires = item.Meta.Expiration;
      obj.Size = item.Meta.Size;
      obj.Checksum.assign(item.Meta.Checksum.begin(), item.Meta.Checksum.end());
      out.Items.push_back(std::move(obj));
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
