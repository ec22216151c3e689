#include "pkg/storage/streams/store.h"

#include <openssl/rand.h>

#include "pkg/eestream/pad.h"
#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/pb/codec.h"
#include "pkg/storage/segments/peek.h"
#include "pkg/storage/streams/internal.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "storage/storage.h"

namespace kuvra::pkg::storage::streams {

metrics::Scope& mon = metrics::Package("pkg/storage/streams");

namespace {

// Passes reads through and remembers whether the source ended or failed.
class EOFReader final : public io::Reader {
 public:
  explicit EOFReader(io::Reader& r) : r_(r) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    io::ReadResult res = r_.Read(buf);
    if (res.err) {
      if (res.err.Is(io::ErrEOF)) eof_ = true;
      else if (!err_) err_ = res.err;
    }
    return res;
  }
  bool isEOF() const { return eof_; }
  bool hasError() const { return static_cast<bool>(err_); }
  const kuvra::Error& err() const { return err_; }

 private:
  io::Reader& r_;
  bool eof_ = false;
  kuvra::Error err_;
};

kuvra::Error RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return kuvra::Error::New("random source failed");
  }
  return {};
}

class StreamStore final : public Store {
 public:
  StreamStore(std::shared_ptr<segments::Store> segments, int64_t segmentSize, std::shared_ptr<const Key> rootKey,
              int encBlockSize, Cipher cipher)
      : segments_(std::move(segments)),
        segmentSize_(segmentSize),
        rootKey_(std::move(rootKey)),
        encBlockSize_(encBlockSize),
        cipher_(cipher) {}

  Result<streams::Meta> Put(const Context& ctx, const std::string& path, Cipher pathCipher, io::Reader& data,
                            const std::string& metadata, Time expiration) override {
    auto t = mon.Task("Put", ctx);
    kuvra::Error del = Delete(t.ctx(), path, pathCipher);
    if (del && !::kuvra::storage::ErrKeyNotFound.Has(del)) return t.Done<streams::Meta>(del);
    int64_t stored = 0;
    auto meta = Upload(t.ctx(), path, pathCipher, data, metadata, expiration, &stored);
    if (!meta) {
      CancelHandler(Context(), stored, path, pathCipher);
      return t.Done<streams::Meta>(meta.error());
    }
    return t.Done(std::move(meta));
  }

  kuvra::Error Delete(const Context& ctx, const std::string& path, Cipher pathCipher) override {
    auto t = mon.Task("Delete", ctx);
    return t.Done(DoDelete(t.ctx(), path, pathCipher));
  }

  Result<GetResult> Get(const Context& ctx, const std::string& path, Cipher pathCipher) override {
    auto t = mon.Task("Get", ctx);
    return t.Done(GetStream(t.ctx(), segments_, *rootKey_, path, pathCipher));
  }

  Result<streams::Meta> Meta(const Context& ctx, const std::string& path, Cipher pathCipher) override {
    auto t = mon.Task("Meta", ctx);
    return t.Done(MetaOf(t.ctx(), *segments_, *rootKey_, path, pathCipher));
  }

  Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& startAfter,
                          const std::string& endBefore, Cipher pathCipher, bool recursive, int64_t limit,
                          uint32_t metaFlags) override {
    auto t = mon.Task("List", ctx);
    return t.Done(ListStreams(t.ctx(), *segments_, *rootKey_, prefix, startAfter, endBefore, pathCipher, recursive,
                              limit, metaFlags));
  }

 private:
  Result<streams::Meta> Upload(const Context& ctx, const std::string& path, Cipher pathCipher, io::Reader& data,
                               const std::string& metadata, Time expiration, int64_t* stored) {
    auto t = mon.Task("upload", ctx);
    return t.Done(DoUpload(t.ctx(), path, pathCipher, data, metadata, expiration, stored));
  }

  Result<streams::Meta> DoUpload(const Context& ctx, const std::string& path, Cipher pathCipher, io::Reader& data,
                                 const std::string& metadata, Time expiration, int64_t* stored) {
    KUVRA_ASSIGN_OR_RETURN(Key derivedKey, encryption::DeriveContentKey(path, *rootKey_));
    EOFReader eofReader(data);
    int64_t currentSegment = 0;
    int64_t streamSize = 0;
    segments::Meta lastMeta;

    while (!eofReader.isEOF() && !eofReader.hasError()) {
      Key contentKey;
      KUVRA_RETURN_IF_ERROR(RandomBytes(contentKey.Raw()));
      KUVRA_ASSIGN_OR_RETURN(Nonce contentNonce, SegmentNonce(currentSegment + 1));
      KUVRA_ASSIGN_OR_RETURN(auto encrypter,
                             encryption::NewEncrypter(cipher_, contentKey, contentNonce, encBlockSize_));
      Nonce keyNonce;
      KUVRA_RETURN_IF_ERROR(RandomBytes(keyNonce.Raw()));
      KUVRA_ASSIGN_OR_RETURN(EncryptedPrivateKey encryptedKey,
                             encryption::EncryptKey(contentKey, cipher_, derivedKey, keyNonce));

      segments::SizedReader sizeReader(eofReader);
      io::LimitedReader limited(sizeReader, segmentSize_);
      segments::PeekThresholdReader peek(limited);
      KUVRA_ASSIGN_OR_RETURN(bool larger, peek.IsLargerThan(encrypter->InBlockSize()));

      std::unique_ptr<io::ReadCloser> encrypted;
      if (larger) {
        auto padded = eestream::PadReader(std::make_unique<RefReadCloser>(peek), encrypter->InBlockSize());
        encrypted = encryption::TransformReader(std::move(padded), encrypter, 0);
      } else {
        KUVRA_ASSIGN_OR_RETURN(io::Bytes plain, io::ReadAll(peek));
        KUVRA_ASSIGN_OR_RETURN(io::Bytes sealed, encryption::Encrypt(plain, cipher_, contentKey, contentNonce));
        encrypted = std::make_unique<io::BytesReader>(std::move(sealed));
      }

      auto segmentInfo = [&]() -> Result<segments::SegmentInfo> {
        KUVRA_ASSIGN_OR_RETURN(std::string encPath, EncryptAfterBucket(path, pathCipher, *rootKey_));
        segments::SegmentInfo info;
        if (eofReader.isEOF()) {
          info.Path = "l/" + encPath;
          ::streams::StreamInfo si;
          si.set_number_of_segments(currentSegment + 1);
          si.set_segments_size(segmentSize_);
          si.set_last_segment_size(sizeReader.Size());
          si.set_metadata(metadata);
          auto siBytes = pb::Encode(si);
          if (siBytes.err) return siBytes.err;
          KUVRA_ASSIGN_OR_RETURN(io::Bytes encInfo,
                                 encryption::Encrypt(io::AsBytes(siBytes.bytes), cipher_, contentKey, Nonce()));
          ::streams::StreamMeta sm;
          sm.set_encrypted_stream_info(std::string(io::AsString(encInfo)));
          sm.set_encryption_type(static_cast<int32_t>(cipher_));
          sm.set_encryption_block_size(encBlockSize_);
          if (cipher_ != Cipher::Unencrypted) {
            sm.mutable_last_segment_meta()->set_encrypted_key(std::string(io::AsString(encryptedKey)));
            sm.mutable_last_segment_meta()->set_key_nonce(std::string(io::AsString(keyNonce.Raw())));
          }
          auto smBytes = pb::Encode(sm);
          if (smBytes.err) return smBytes.err;
          info.Metadata = std::move(smBytes.bytes);
        } else {
          info.Path = GetSegmentPath(encPath, currentSegment);
          if (cipher_ != Cipher::Unencrypted) {
            ::streams::SegmentMeta segMeta;
            segMeta.set_encrypted_key(std::string(io::AsString(encryptedKey)));
            segMeta.set_key_nonce(std::string(io::AsString(keyNonce.Raw())));
            auto b = pb::Encode(segMeta);
            if (b.err) return b.err;
            info.Metadata = std::move(b.bytes);
          }
        }
        return info;
      };

      auto putMeta = segments_->Put(ctx, *encrypted, expiration, segmentInfo);
      kuvra::Error closeErr = encrypted->Close();
      if (!putMeta) return putMeta.error();
      if (closeErr) return closeErr;
      lastMeta = std::move(*putMeta);
      currentSegment++;
      *stored = currentSegment;
      streamSize += sizeReader.Size();
    }
    if (eofReader.hasError()) return eofReader.err();
    return streams::Meta{lastMeta.Modified, expiration, streamSize, metadata};
  }

  // Deletes the "s" segments 0..totalSegments-1 of a failed upload; failures
  // are only logged.
  void CancelHandler(const Context& ctx, int64_t totalSegments, const std::string& path, Cipher pathCipher) {
    for (int64_t i = 0; i < totalSegments; i++) {
      auto encPath = EncryptAfterBucket(path, pathCipher, *rootKey_);
      if (!encPath) {
        log::L().Warn(fmt::format("Failed deleting a segment due to encryption path {} {}", i, encPath.error()));
        continue;
      }
      std::string key = GetSegmentPath(*encPath, i);
      if (kuvra::Error err = segments_->Delete(ctx, key)) {
        log::L().Warn(fmt::format("Failed deleting a segment {} {}", key, err));
      }
    }
  }

  kuvra::Error DoDelete(const Context& ctx, const std::string& path, Cipher pathCipher) {
    KUVRA_ASSIGN_OR_RETURN(std::string encPath, EncryptAfterBucket(path, pathCipher, *rootKey_));
    KUVRA_ASSIGN_OR_RETURN(segments::Meta last, segments_->Meta(ctx, "l/" + encPath));
    KUVRA_ASSIGN_OR_RETURN(StreamInfoResult info, DecryptStreamInfo(ctx, last.Data, path, *rootKey_));
    ::streams::StreamInfo si;
    KUVRA_RETURN_IF_ERROR(pb::Decode(info.StreamInfo, &si));
    for (int64_t i = 0; i < si.number_of_segments() - 1; i++) {
      KUVRA_ASSIGN_OR_RETURN(std::string e, EncryptAfterBucket(path, pathCipher, *rootKey_));
      kuvra::Error err = segments_->Delete(ctx, GetSegmentPath(e, i));
      // A segment an interrupted earlier delete removed already: go on, or
      // the object would stay listed for ever with no way to delete it.
      if (err && !::kuvra::storage::ErrKeyNotFound.Has(err)) return err;
    }
    return segments_->Delete(ctx, "l/" + encPath);
  }

  std::shared_ptr<segments::Store> segments_;
  int64_t segmentSize_;
  std::shared_ptr<const Key> rootKey_;
  int encBlockSize_;
  Cipher cipher_;
};

}  // namespace

Result<std::shared_ptr<Store>> NewStreamStore(std::shared_ptr<segments::Store> segments, int64_t segmentSize,
                                              std::shared_ptr<const Key> rootKey, int encBlockSize,
                                              Cipher cipher) {
  if (segmentSize <= 0) return kuvra::Error::New("segment size must be larger than 0");
  if (!rootKey) return kuvra::Error::New("encryption key must not be empty");
  if (encBlockSize <= 0) return kuvra::Error::New("encryption block size must be larger than 0");
  return std::shared_ptr<Store>(
      std::make_shared<StreamStore>(std::move(segments), segmentSize, std::move(rootKey), encBlockSize, cipher));
}

Result<StreamInfoResult> DecryptStreamInfo(const Context&, const std::string& streamMetaBytes,
                                           const std::string& path, const Key& rootKey) {
  StreamInfoResult out;
  KUVRA_RETURN_IF_ERROR(pb::Decode(streamMetaBytes, &out.StreamMeta));
  KUVRA_ASSIGN_OR_RETURN(Key derivedKey, encryption::DeriveContentKey(path, rootKey));
  auto cipher = static_cast<Cipher>(static_cast<uint8_t>(out.StreamMeta.encryption_type()));
  EncryptedPrivateKey encryptedKey;
  Nonce keyNonce;
  if (out.StreamMeta.has_last_segment_meta()) {
    const auto& lsm = out.StreamMeta.last_segment_meta();
    encryptedKey.assign(lsm.encrypted_key().begin(), lsm.encrypted_key().end());
    keyNonce = NonceFromBytes(lsm.key_nonce());
  }
  KUVRA_ASSIGN_OR_RETURN(Key contentKey, DecryptContentKey(encryptedKey, cipher, derivedKey, keyNonce));
  KUVRA_ASSIGN_OR_RETURN(io::Bytes plain, encryption::Decrypt(io::AsBytes(out.StreamMeta.encrypted_stream_info()),
                                                              cipher, contentKey, Nonce()));
  out.StreamInfo.assign(plain.begin(), plain.end());
  return out;
}

}  // namespace kuvra::pkg::storage::streams
