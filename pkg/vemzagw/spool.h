// Spooling of multipart part bodies: each body is written whole to a file
// of its own, with its digest checked at its end, so that its request can be
// answered at once and a body that fails leaves nothing; the file is read
// back when the upload reaches the part's number.
//
// The spool bounds the bytes its files hold together; a body that would go
// past the bound is refused with S3's 503 SlowDown (of class kSpoolFull)
// before anything of it is read (when its length is declared) or as soon as
// it crosses the bound. A disk that fills up is refused the same way (503
// SlowDown, which clients retry), never taken for a failed body. Files are
// made and removed through an env::FileSystem, and removed when their
// SpoolFile is dropped.
//
// Thread safety: Spool is safe for concurrent use by multiple threads; a
// SpoolFile is read by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/env/file.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::vemzagw {

class Spool;

// "part spool full": a body did not fit the spool's free bytes.
inline const ErrorClass kSpoolFull{"part spool full"};

// One spooled body: read from its start to its end once.
class SpoolFile final : public io::Reader {
 public:
  ~SpoolFile() override;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  io::ReadResult Read(io::ByteSpan buf) override;
  int64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  friend class Spool;
  SpoolFile(std::shared_ptr<Spool> spool, std::string path) : spool_(std::move(spool)), path_(std::move(path)) {}

  std::shared_ptr<Spool> spool_;
  const std::string path_;
  std::unique_ptr<env::File> file_;  // while written, and from the first Read on
  int64_t size_ = 0;
  int64_t reserved_ = 0;  // bytes of the spool's bound this file holds
  int64_t offset_ = 0;
};

class Spool : public std::enable_shared_from_this<Spool> {
 public:
  // dir: where the files go ("": the system's temporary directory);
  // limit: the bytes all files may hold together; fs: the file system of
  // the files, which must outlive the spool and its files.
  Spool(std::string dir, int64_t limit, env::FileSystem& fs = env::DefaultFileSystem());

  // Copies body to its end into a new file. declared_size is the body's
  // length when known, else -1. Fails with SlowDown of class kSpoolFull when
  // the body does not fit the bound (before reading any of it when its
  // length is declared), with SlowDown when the disk is full, with body's
  // own read error (unchanged) when the body fails, or with the file
  // system's error; nothing is left on disk then.
  Result<std::unique_ptr<SpoolFile>> Store(io::Reader& body, int64_t declared_size);

  // Bytes currently held by files.
  int64_t InUse() const { return in_use_.load(); }
  const std::string& Dir() const { return dir_; }
  int64_t Limit() const { return limit_; }

 private:
  friend class SpoolFile;
  bool reserve(int64_t n);
  void unreserve(int64_t n) { in_use_.fetch_sub(n); }

  const std::string dir_;
  const int64_t limit_;
  env::FileSystem& fs_;
  std::atomic<int64_t> in_use_{0};
};

std::shared_ptr<Spool> NewSpool(std::string dir, int64_t limit, env::FileSystem& fs = env::DefaultFileSystem());

}  // namespace kuvra::pkg::vemzagw
