// The transfers behind Client::Upload and Client::Download: the plain
// dialogues, their buffered forms and the locking wrappers that the client
// always hands out. Internal to the package (and its tests).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/pkcrypto/hash.h"
#include "uplink/piecestore/piecestore.h"

namespace kuvra::uplink::piecestore {

// What every transfer keeps of its client, so that a transfer outlives a
// Close of the client.
struct TransferEnv {
  platform::log::Logger log;
  std::shared_ptr<const pkg::auth::signing::Signer> signer;
  std::shared_ptr<pkg::pb::PiecestoreClient> client;
  Config config;
};

// The node-answer checks of Client::VerifyPieceHash.
kuvra::Error VerifyPieceHash(const pkg::identity::PeerIdentity* peer, const ::orders::OrderLimit2* limit,
                             const ::orders::PieceHash* hash, io::ConstByteSpan expected);

// The plain upload dialogue. Not thread-safe.
class Upload final : public Uploader {
 public:
  Upload(TransferEnv env, ::orders::OrderLimit2 limit, pkg::identity::PeerIdentity peer,
         std::unique_ptr<pkg::pb::Piecestore_UploadClient> stream);

  io::WriteResult Write(io::ConstByteSpan data) override;
  io::WriteResult WriteOwned(std::string data) override;
  kuvra::Error Cancel() override;
  CommitResult Commit() override;

 private:
  // Sends one chunk (the next data.size() bytes, at most the allocation
  // step) and the order that pays for it; the chunk's bytes are owned when
  // given, else copied from data.
  kuvra::Error SendChunk(io::ConstByteSpan data, std::string* owned);

  TransferEnv env_;
  ::orders::OrderLimit2 limit_;
  pkg::identity::PeerIdentity peer_;
  std::unique_ptr<pkg::pb::Piecestore_UploadClient> stream_;
  pkg::pkcrypto::Hasher hash_;
  int64_t offset_ = 0;
  int64_t allocation_step_;
  bool finished_ = false;
  kuvra::Error send_error_;
};

// Bytes received and not yet handed out, and an error waiting to be
// reported once they are used up. Not thread-safe.
class ReadBuffer {
 public:
  // Copies min(room, held) bytes into buf and drops them; with nothing held,
  // answers 0 and the pending error.
  io::ReadResult Read(io::ByteSpan buf);
  // Replaces the held bytes.
  void Fill(std::string data) {
    data_ = std::move(data);
    pos_ = 0;
  }
  // Adds err (when present) to the pending error.
  void IncludeError(const kuvra::Error& err) { err_ = errs::Combine(err_, err); }
  bool Empty() const { return pos_ >= data_.size() && !err_; }
  bool Errored() const { return static_cast<bool>(err_); }
  const kuvra::Error& Err() const { return err_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  kuvra::Error err_;
};

// The plain download dialogue. Not thread-safe.
class Download final : public Downloader {
 public:
  Download(TransferEnv env, ::orders::OrderLimit2 limit, pkg::identity::PeerIdentity peer,
           std::unique_ptr<pkg::pb::Piecestore_DownloadClient> stream, int64_t size, int64_t offset = 0);

  io::ReadResult Read(io::ByteSpan buf) override;
  kuvra::Error Close() override;

 private:
  TransferEnv env_;
  ::orders::OrderLimit2 limit_;
  pkg::identity::PeerIdentity peer_;
  std::unique_ptr<pkg::pb::Piecestore_DownloadClient> stream_;
  int64_t read_ = 0;
  int64_t downloaded_ = 0;
  int64_t ordered_ = 0;  // the largest amount an order has paid for
  int64_t download_size_;
  int64_t offset_;  // where the range starts in the piece
  int64_t allocation_step_;
  bool send_closed_ = false;  // a send found the stream ended by the node
  ReadBuffer unread_;
};

// An upload behind a write buffer of a fixed size: writes reach the upload
// when the buffer overflows (a write larger than the empty buffer goes
// straight through), Commit flushes first. Not thread-safe.
class BufferedUpload final : public Uploader {
 public:
  BufferedUpload(std::unique_ptr<Uploader> upload, size_t size);

  io::WriteResult Write(io::ConstByteSpan data) override;
  // Drops what is buffered.
  kuvra::Error Cancel() override;
  // Flushes, then always commits; both failures combined.
  CommitResult Commit() override;
  // After Commit or Cancel every operation reports io::ErrEOF (writes are
  // not taken into a buffer that will never be sent).

 private:
  kuvra::Error Flush();

  std::unique_ptr<Uploader> upload_;
  io::Bytes buf_;
  size_t n_ = 0;        // bytes buffered
  kuvra::Error err_;    // the first failure of the upload's Write; sticky
  bool finished_ = false;
};

// A download behind a read buffer of a fixed size: the download is read
// with the whole buffer whenever it runs empty (a read at least as large as
// the buffer goes straight through). Not thread-safe.
class BufferedDownload final : public Downloader {
 public:
  BufferedDownload(std::unique_ptr<Downloader> download, size_t size);

  io::ReadResult Read(io::ByteSpan buf) override;
  kuvra::Error Close() override { return download_->Close(); }

 private:
  std::unique_ptr<Downloader> download_;
  io::Bytes buf_;
  size_t r_ = 0, w_ = 0;
  kuvra::Error err_;  // the download's last error, handed out once the buffer is empty
};

// Every call holds one mutex for the whole inner call.
class LockingUpload final : public Uploader {
 public:
  explicit LockingUpload(std::unique_ptr<Uploader> upload) : upload_(std::move(upload)) {}
  io::WriteResult Write(io::ConstByteSpan data) override {
    std::lock_guard g(mu_);
    return upload_->Write(data);
  }
  io::WriteResult WriteOwned(std::string data) override {
    std::lock_guard g(mu_);
    return upload_->WriteOwned(std::move(data));
  }
  kuvra::Error Cancel() override {
    std::lock_guard g(mu_);
    return upload_->Cancel();
  }
  CommitResult Commit() override {
    std::lock_guard g(mu_);
    return upload_->Commit();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Uploader> upload_;
};

class LockingDownload final : public Downloader {
 public:
  explicit LockingDownload(std::unique_ptr<Downloader> download) : download_(std::move(download)) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    std::lock_guard g(mu_);
    return download_->Read(buf);
  }
  kuvra::Error Close() override {
    std::lock_guard g(mu_);
    return download_->Close();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Downloader> download_;
};

// The error unless it is io::ErrEOF (an ended stream that is no failure).
inline kuvra::Error IgnoreEOF(const kuvra::Error& err) { return err.Is(io::ErrEOF) ? kuvra::Error() : err; }

}  // namespace kuvra::uplink::piecestore
