#include "pkg/storage/streams/store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <functional>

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
    return mon.Trace("Put", ctx, [&](const Context& ctx) -> Result<streams::Meta> {
      // The old stream's pointers are gone when Delete returns (its pieces
      // follow in the background), so nothing of it can remove what the
      // upload commits under the same keys.
      kuvra::Error del = Delete(ctx, path, pathCipher);
      if (del && !::kuvra::storage::ErrKeyNotFound.Has(del)) return del;
      int64_t stored = 0;
      auto meta = Upload(ctx, path, pathCipher, data, metadata, expiration, &stored);
      // The clean-up runs under its own deadline: the caller's context may
      // be cancelled by now.
      if (!meta) CancelHandler(stored, path, pathCipher);
      return meta;
    });
  }

  kuvra::Error Delete(const Context& ctx, const std::string& path, Cipher pathCipher) override {
    return mon.Trace("Delete", ctx, [&](const Context& ctx) { return DoDelete(ctx, path, pathCipher); });
  }

  Cipher DataCipher() const override { return cipher_; }

  Result<GetResult> Get(const Context& ctx, const std::string& path, Cipher pathCipher) override {
    return mon.Trace("Get", ctx, [&](const Context& ctx) {
      return GetStream(ctx, segments_, *rootKey_, path, pathCipher, cipher_);
    });
  }

  Result<streams::Meta> Meta(const Context& ctx, const std::string& path, Cipher pathCipher) override {
    return mon.Trace("Meta", ctx, [&](const Context& ctx) {
      return MetaOf(ctx, *segments_, *rootKey_, path, pathCipher, cipher_);
    });
  }

  Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& startAfter,
                          const std::string& endBefore, Cipher pathCipher, bool recursive, int64_t limit,
                          uint32_t metaFlags) override {
    auto t = mon.Task("List", ctx);
    return t.Done(ListStreams(t.ctx(), *segments_, *rootKey_, prefix, startAfter, endBefore, pathCipher, recursive,
                              limit, metaFlags, cipher_));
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
        auto padded = eestream::PadReader(std::make_unique<io::NopCloser>(peek), encrypter->InBlockSize());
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

  // Deletes the "s" segments 0..totalSegments-1 of a failed upload, all
  // under one deadline (the segment store's delete time-out); failures,
  // those past the deadline included, are only logged.
  void CancelHandler(int64_t totalSegments, const std::string& path, Cipher pathCipher) {
    auto encPath = EncryptAfterBucket(path, pathCipher, *rootKey_);
    if (!encPath) {
      for (int64_t i = 0; i < totalSegments; i++) {
        log::L().Warn(fmt::format("Failed deleting a segment due to encryption path {} {}", i, encPath.error()));
      }
      return;
    }
    const auto timeout = std::chrono::duration_cast<context::Clock::duration>(segments::CurrentDeleteOptions().Timeout);
    auto [ctx, cancel] = context::WithTimeout(Context(), timeout);
    RemoveSegments(ctx, totalSegments, [&](int64_t i) { return GetSegmentPath(*encPath, i); }, true);
    cancel();
  }

  kuvra::Error DoDelete(const Context& ctx, const std::string& path, Cipher pathCipher) {
    KUVRA_ASSIGN_OR_RETURN(std::string encPath, EncryptAfterBucket(path, pathCipher, *rootKey_));
    KUVRA_ASSIGN_OR_RETURN(segments::Meta last, segments_->Meta(ctx, "l/" + encPath));
    // Any supported cipher: a stream written without encryption under an
    // earlier setting can still be deleted or replaced. Its numbers are
    // checked all the same.
    KUVRA_ASSIGN_OR_RETURN(StreamInfoResult info,
                           DecryptStreamInfo(ctx, last.Data, path, *rootKey_, Cipher::Unencrypted));
    ::streams::StreamInfo si;
    KUVRA_RETURN_IF_ERROR(pb::Decode(info.StreamInfo, &si));
    const int64_t before = std::max<int64_t>(si.number_of_segments() - 1, 0);
    return RemoveSegments(ctx, before + 1, [&](int64_t i) {
      return i < before ? GetSegmentPath(encPath, i) : "l/" + encPath;
    }, false);
  }

  // The one way segments are removed, by Delete, by Put over an existing
  // stream and by the clean-up of a failed upload: the count keys made by
  // key, in order, each through the segment store's Delete (its pointer is
  // gone on the satellite when that returns; its pieces are deleted in the
  // background). keep_going: every failure is logged and the next key
  // tried. Otherwise the first failure other than a missing segment (which
  // an interrupted earlier delete removed already: going on keeps such an
  // object deletable) is returned; the last key's result is returned as it
  // is.
  kuvra::Error RemoveSegments(const Context& ctx, int64_t count, const std::function<std::string(int64_t)>& key,
                              bool keep_going) {
    for (int64_t i = 0; i < count; i++) {
      const std::string k = key(i);
      kuvra::Error err = segments_->Delete(ctx, k);
      if (keep_going) {
        if (err) log::L().Warn(fmt::format("Failed deleting a segment {} {}", k, err));
        continue;
      }
      if (i == count - 1) return err;
      if (err && !::kuvra::storage::ErrKeyNotFound.Has(err)) return err;
    }
    return {};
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

kuvra::Error CheckStoredCipher(Cipher stored, Cipher configured) {
  if (stored == Cipher::AESGCM || stored == Cipher::SecretBox) return {};
  if (stored != Cipher::Unencrypted) {
    return kuvra::Error::New(fmt::format("encryption type {} is not supported", static_cast<unsigned>(stored)));
  }
  if (configured == Cipher::Unencrypted) return {};
  return kuvra::Error::New(fmt::format("the record names no encryption, but encryption type {} is configured",
                                       static_cast<unsigned>(configured)));
}

Result<StreamInfoResult> DecryptStreamInfo(const Context&, const std::string& streamMetaBytes,
                                           const std::string& path, const Key& rootKey, Cipher configured) {
  StreamInfoResult out;
  KUVRA_RETURN_IF_ERROR(pb::Decode(streamMetaBytes, &out.StreamMeta));
  // Empty metadata (a prefix item) holds no record to check.
  if (streamMetaBytes.empty()) return out;
  const int32_t type = out.StreamMeta.encryption_type();
  if (type < 0 || type > 0xFF) return kuvra::Error::New(fmt::format("encryption type {} is not supported", type));
  auto cipher = static_cast<Cipher>(static_cast<uint8_t>(type));
  KUVRA_RETURN_IF_ERROR(CheckStoredCipher(cipher, configured));
  const int32_t blockSize = out.StreamMeta.encryption_block_size();
  if (cipher != Cipher::Unencrypted && (blockSize <= 16 || blockSize > kMaxEncryptionBlockSize)) {
    return kuvra::Error::New(fmt::format("invalid stream information: encryption block size {} outside 17 to {}",
                                         blockSize, kMaxEncryptionBlockSize));
  }
  KUVRA_ASSIGN_OR_RETURN(Key derivedKey, encryption::DeriveContentKey(path, rootKey));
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
  ::streams::StreamInfo info;
  KUVRA_RETURN_IF_ERROR(pb::Decode(out.StreamInfo, &info));
  KUVRA_RETURN_IF_ERROR(CheckStreamInfo(info));
  return out;
}

}  // namespace kuvra::pkg::storage::streams
