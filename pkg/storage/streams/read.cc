#include <mutex>

#include "internal/readcloser/readcloser.h"
#include "pkg/eestream/decode.h"
#include "pkg/eestream/pad.h"
#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/pb/codec.h"
#include "pkg/storage/streams/internal.h"
#include "platform/log/log.h"

namespace kuvra::pkg::storage::streams {
namespace {

// The plain source of one segment's encrypted bytes rr.
Result<ranger::RangerPtr> DecryptRanger(const Context& ctx, ranger::RangerPtr rr, int64_t decryptedSize,
                                        Cipher cipher, const Key& derivedKey,
                                        const EncryptedPrivateKey& encryptedKey, const Nonce& encryptedKeyNonce,
                                        const Nonce& startingNonce, int encBlockSize) {
  KUVRA_ASSIGN_OR_RETURN(Key contentKey, DecryptContentKey(encryptedKey, cipher, derivedKey, encryptedKeyNonce));
  KUVRA_ASSIGN_OR_RETURN(auto decrypter, encryption::NewDecrypter(cipher, contentKey, startingNonce, encBlockSize));
  const int64_t inBlock = decrypter->InBlockSize();
  if (rr->Size() % inBlock != 0) {
    // Encrypted whole: at most one block.
    KUVRA_ASSIGN_OR_RETURN(auto reader, rr->Range(ctx, 0, rr->Size()));
    auto data = io::ReadAll(*reader);
    kuvra::Error closeErr = reader->Close();
    if (!data) return errs::Combine(data.error(), closeErr);
    if (closeErr) return closeErr;
    KUVRA_ASSIGN_OR_RETURN(io::Bytes plain, encryption::Decrypt(*data, cipher, contentKey, startingNonce));
    return ranger::NewByteRanger(std::move(plain));
  }
  KUVRA_ASSIGN_OR_RETURN(ranger::RangerPtr plain, encryption::Transform(std::move(rr), decrypter));
  // A range that fails to authenticate is decoded once more from every piece.
  KUVRA_ASSIGN_OR_RETURN(ranger::RangerPtr unpadded, eestream::Unpad(plain, plain->Size() - decryptedSize));
  return eestream::RereadFromAllPieces(std::move(unpadded));
}

// A segment's reader inside an object's concatenation: once it delivered
// every byte asked for, a failure on its close (the decoder telling that
// some pieces failed on the way) is logged, not returned, as the download of
// a whole object treats its last segment; returned, it would cut the
// object's read off between two sound segments.
class FinishedSegmentReader final : public io::ReadCloser {
 public:
  FinishedSegmentReader(std::unique_ptr<io::ReadCloser> inner, int64_t length)
      : inner_(std::move(inner)), left_(length) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    io::ReadResult r = inner_->Read(buf);
    left_ -= static_cast<int64_t>(r.n);
    if (r.err.Is(io::ErrEOF)) left_ = 0;
    return r;
  }
  kuvra::Error Close() override {
    kuvra::Error err = inner_->Close();
    if (err && left_ <= 0) {
      log::L().Named("streams").Debug("segment read in full; close failed", log::Err(err));
      return {};
    }
    return err;
  }

 private:
  std::unique_ptr<io::ReadCloser> inner_;
  int64_t left_;  // bytes asked for and not delivered yet
};

// A segment's ranger whose readers are FinishedSegmentReaders.
class FinishedSegmentRanger final : public ranger::Ranger {
 public:
  explicit FinishedSegmentRanger(ranger::RangerPtr inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset, int64_t length) const override {
    KUVRA_ASSIGN_OR_RETURN(auto reader, inner_->Range(ctx, offset, length));
    return std::unique_ptr<io::ReadCloser>(std::make_unique<FinishedSegmentReader>(std::move(reader), length));
  }
  int64_t Size() const override { return inner_->Size(); }

 private:
  ranger::RangerPtr inner_;
};

// One segment before the last, fetched and decrypted on its first Range.
class LazySegmentRanger final : public ranger::Ranger {
 public:
  LazySegmentRanger(std::shared_ptr<segments::Store> segments, std::string path, int64_t size, std::shared_ptr<const Key> derivedKey,
                    Nonce startingNonce, int encBlockSize, Cipher cipher)
      : segments_(std::move(segments)),
        path_(std::move(path)),
        size_(size),
        derivedKey_(std::move(derivedKey)),
        startingNonce_(startingNonce),
        encBlockSize_(encBlockSize),
        cipher_(cipher) {}

  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset, int64_t length) const override {
    ranger::RangerPtr r;
    {
      std::lock_guard lock(mu_);
      if (!ranger_) {
        KUVRA_ASSIGN_OR_RETURN(segments::GetResult got, segments_->Get(ctx, path_));
        ::streams::SegmentMeta meta;
        KUVRA_RETURN_IF_ERROR(pb::Decode(got.Meta.Data, &meta));
        EncryptedPrivateKey key(meta.encrypted_key().begin(), meta.encrypted_key().end());
        KUVRA_ASSIGN_OR_RETURN(ranger_, DecryptRanger(ctx, got.Ranger, size_, cipher_, *derivedKey_, key,
                                                      NonceFromBytes(meta.key_nonce()), startingNonce_,
                                                      encBlockSize_));
      }
      r = ranger_;
    }
    KUVRA_ASSIGN_OR_RETURN(auto reader, r->Range(ctx, offset, length));
    return std::unique_ptr<io::ReadCloser>(std::make_unique<FinishedSegmentReader>(std::move(reader), length));
  }
  int64_t Size() const override { return size_; }

 private:
  std::shared_ptr<segments::Store> segments_;
  std::string path_;
  int64_t size_;
  std::shared_ptr<const Key> derivedKey_;
  Nonce startingNonce_;
  int encBlockSize_;
  Cipher cipher_;
  mutable std::mutex mu_;
  mutable ranger::RangerPtr ranger_;
};

struct LastSegment {
  segments::Meta meta;
  StreamInfoResult info;
  ::streams::StreamInfo streamInfo;
};

Result<LastSegment> ReadLast(const Context& ctx, const segments::Meta& meta, const std::string& path,
                             const Key& rootKey) {
  LastSegment out;
  out.meta = meta;
  KUVRA_ASSIGN_OR_RETURN(out.info, DecryptStreamInfo(ctx, meta.Data, path, rootKey));
  KUVRA_RETURN_IF_ERROR(pb::Decode(out.info.StreamInfo, &out.streamInfo));
  return out;
}

Result<Meta> MetaFromLast(const LastSegment& last) {
  KUVRA_ASSIGN_OR_RETURN(int64_t size, StreamSize(last.streamInfo));
  return Meta{last.meta.Modified, last.meta.Expiration, size, last.streamInfo.metadata()};
}

Result<std::string> EncryptMarker(const std::string& marker, Cipher pathCipher, const Key& prefixKey,
                                  const Key& rootKey) {
  if (prefixKey == rootKey) return EncryptAfterBucket(marker, pathCipher, rootKey);
  return encryption::EncryptPath(marker, pathCipher, prefixKey);
}

Result<std::string> DecryptMarker(const std::string& marker, Cipher pathCipher, const Key& prefixKey,
                                  const Key& rootKey) {
  if (prefixKey == rootKey) return DecryptAfterBucket(marker, pathCipher, rootKey);
  return encryption::DecryptPath(marker, pathCipher, prefixKey);
}

}  // namespace

Result<int64_t> StreamSize(const ::streams::StreamInfo& info) {
  int64_t n = info.number_of_segments(), seg = info.segments_size(), last = info.last_segment_size();
  if (seg < 0 || last < 0) return kuvra::Error::New("invalid stream information: negative segment size");
  int64_t full = 0, size = 0;
  if (__builtin_mul_overflow(n - 1, seg, &full) || __builtin_add_overflow(full, last, &size) || size < 0) {
    // An empty record (n = 0, sizes 0) gives 0 above and never lands here.
    return kuvra::Error::New("invalid stream information: size out of range");
  }
  return size;
}

Result<GetResult> GetStream(const Context& ctx, const std::shared_ptr<segments::Store>& segments, const Key& rootKey,
                            const std::string& path, Cipher pathCipher) {
  KUVRA_ASSIGN_OR_RETURN(std::string encPath, EncryptAfterBucket(path, pathCipher, rootKey));
  KUVRA_ASSIGN_OR_RETURN(segments::GetResult lastGot, segments->Get(ctx, "l/" + encPath));
  KUVRA_ASSIGN_OR_RETURN(LastSegment last, ReadLast(ctx, lastGot.Meta, path, rootKey));
  KUVRA_ASSIGN_OR_RETURN(Meta meta, MetaFromLast(last));
  const int64_t n = last.streamInfo.number_of_segments();
  if (n < 1 || n > kMaxSegments) {
    return kuvra::Error::New(fmt::format("invalid stream information: {} segments", n));
  }
  KUVRA_ASSIGN_OR_RETURN(Key derived, encryption::DeriveContentKey(path, rootKey));
  auto derivedKey = std::make_shared<const Key>(derived);
  const auto& sm = last.info.StreamMeta;
  const Cipher cipher = static_cast<Cipher>(static_cast<uint8_t>(sm.encryption_type()));
  const int blockSize = sm.encryption_block_size();

  std::vector<ranger::RangerPtr> parts;
  parts.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n - 1; i++) {
    KUVRA_ASSIGN_OR_RETURN(Nonce nonce, SegmentNonce(i + 1));
    parts.push_back(std::make_shared<LazySegmentRanger>(segments, GetSegmentPath(encPath, i),
                                                        last.streamInfo.segments_size(), derivedKey, nonce,
                                                        blockSize, cipher));
  }
  KUVRA_ASSIGN_OR_RETURN(Nonce lastNonce, SegmentNonce(n));
  EncryptedPrivateKey encKey;
  Nonce keyNonce;
  if (sm.has_last_segment_meta()) {
    encKey.assign(sm.last_segment_meta().encrypted_key().begin(), sm.last_segment_meta().encrypted_key().end());
    keyNonce = NonceFromBytes(sm.last_segment_meta().key_nonce());
  }
  KUVRA_ASSIGN_OR_RETURN(ranger::RangerPtr lastRanger,
                         DecryptRanger(ctx, lastGot.Ranger, last.streamInfo.last_segment_size(), cipher, *derivedKey,
                                       encKey, keyNonce, lastNonce, blockSize));
  // Behind other segments, the last one's close ends the concatenation's
  // read; alone, its reader is the caller's to close.
  if (!parts.empty()) lastRanger = std::make_shared<FinishedSegmentRanger>(std::move(lastRanger));
  parts.push_back(std::move(lastRanger));
  return GetResult{ranger::Concat(parts), meta};
}

Result<Meta> MetaOf(const Context& ctx, segments::Store& segments, const Key& rootKey, const std::string& path,
                    Cipher pathCipher) {
  KUVRA_ASSIGN_OR_RETURN(std::string encPath, EncryptAfterBucket(path, pathCipher, rootKey));
  KUVRA_ASSIGN_OR_RETURN(segments::Meta lastMeta, segments.Meta(ctx, "l/" + encPath));
  KUVRA_ASSIGN_OR_RETURN(LastSegment last, ReadLast(ctx, lastMeta, path, rootKey));
  return MetaFromLast(last);
}

Result<ListResult> ListStreams(const Context& ctx, segments::Store& segments, const Key& rootKey,
                               const std::string& rawPrefix, const std::string& startAfter,
                               const std::string& endBefore, Cipher pathCipher, bool recursive, int64_t limit,
                               uint32_t metaFlags) {
  if (metaFlags & 0x08) metaFlags |= 0x20;
  std::string prefix = rawPrefix;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  KUVRA_ASSIGN_OR_RETURN(std::string encPrefix, EncryptAfterBucket(prefix, pathCipher, rootKey));
  Key prefixKey = rootKey;
  if (!prefix.empty()) {
    KUVRA_ASSIGN_OR_RETURN(prefixKey, encryption::DerivePathKey(prefix, rootKey,
                                                                static_cast<int>(kuvra::SplitPath(prefix).size())));
  }
  std::string encStart, encEnd;
  if (!startAfter.empty()) {
    KUVRA_ASSIGN_OR_RETURN(encStart, EncryptMarker(startAfter, pathCipher, prefixKey, rootKey));
  }
  if (!endBefore.empty()) {
    KUVRA_ASSIGN_OR_RETURN(encEnd, EncryptMarker(endBefore, pathCipher, prefixKey, rootKey));
  }
  KUVRA_ASSIGN_OR_RETURN(segments::ListResult items,
                         segments.List(ctx, "l/" + encPrefix, encStart, encEnd, recursive, limit, metaFlags));
  ListResult out;
  out.More = items.More;
  out.Items.reserve(items.Items.size());
  for (const auto& item : items.Items) {
    // A prefix entry may come with its trailing "/"; the name before it is
    // what was encrypted.
    std::string encName = item.Path;
    bool slash = item.IsPrefix && !encName.empty() && encName.back() == '/';
    if (slash) encName.pop_back();
    KUVRA_ASSIGN_OR_RETURN(std::string name, DecryptMarker(encName, pathCipher, prefixKey, rootKey));
    std::string clear = prefix.empty() ? name : prefix + "/" + name;
    if (slash) name += "/";
    KUVRA_ASSIGN_OR_RETURN(LastSegment last, ReadLast(ctx, item.Meta, clear, rootKey));
    KUVRA_ASSIGN_OR_RETURN(Meta meta, MetaFromLast(last));
    out.Items.push_back(ListItem{std::move(name), std::move(meta), item.IsPrefix});
  }
  return out;
}

}  // namespace kuvra::pkg::storage::streams
