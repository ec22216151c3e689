#include "pkg/vemzagw/spool.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "pkg/vemzagw/gateway.h"
#include "pkg/vemzagw/keylock.h"
#include "platform/log/log.h"

namespace kuvra::pkg::vemzagw {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

kuvra::Error TooLarge(int64_t limit) {
  return kSpoolFull.Wrap(SlowDown(
      fmt::format("the part spool is full ({} bytes): the part is refused until earlier parts are stored", limit)));
}

// A full disk is no fault of the body: the client sends it again later.
kuvra::Error Written(kuvra::Error err) {
  const int e = err.Errno();
  if (e == ENOSPC || e == EDQUOT) return SlowDown("no room on the disk of the part spool: " + err.Message());
  return err;
}

}  // namespace

std::shared_ptr<Spool> NewSpool(std::string dir, int64_t limit, env::FileSystem& fs) {
  return std::make_shared<Spool>(std::move(dir), limit, fs);
}

Spool::Spool(std::string dir, int64_t limit, env::FileSystem& fs)
    : dir_(dir.empty() ? env::TempDir() : std::move(dir)), limit_(limit), fs_(fs) {}

// Compares n with the room left instead of adding it to cur, so a huge n cannot overflow. With a
// limit of 10 and 5 in use, 5 fits and 6 is refused. A failed exchange reloads cur, and the bound
// is tested again.
bool Spool::reserve(int64_t n) {
  int64_t cur = in_use_.load();
  do {
    if (n > limit_ - cur) return false;
  } while (!in_use_.compare_exchange_weak(cur, cur + n));
  return true;
}

Result<std::unique_ptr<SpoolFile>> Spool::Store(io::Reader& body, int64_t declared_size) {
  int64_t reserved = 0;
  if (declared_size >= 0) {
    if (!reserve(declared_size)) return TooLarge(limit_);
    reserved = declared_size;
  }
  auto created = fs_.CreateTemp(dir_, "kuvra-part-");
  if (!created) {
    unreserve(reserved);
    return Written(created.error());
  }
  // From here on the file is the SpoolFile's: dropping it removes the file
  // and gives its reservation back.
  std::unique_ptr<SpoolFile> file(new SpoolFile(shared_from_this(), (*created)->Path()));
  file->file_ = std::move(*created);
  file->reserved_ = reserved;
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    io::ReadResult r = body.Read(io::ByteSpan(buf.data(), buf.size()));
    if (r.n > 0) {
      int64_t after = file->size_ + static_cast<int64_t>(r.n);
      if (after > file->reserved_) {
        if (!reserve(after - file->reserved_)) return TooLarge(limit_);
        file->reserved_ = after;
      }
      io::WriteResult w = file->file_->WriteAt(io::ConstByteSpan(buf.data(), r.n), file->size_);
      if (w.err) return Written(w.err);
      file->size_ = after;
    }
    if (r.err) {
      if (!r.err.Is(io::ErrEOF)) return r.err;
      break;
    }
  }
  // The file holds no descriptor until it is read: a spool of many small
  // parts must not use up the process's descriptors.
  if (kuvra::Error err = file->file_->Close()) return Written(err);
  file->file_.reset();
  // A body shorter than declared gives back what it did not use.
  if (file->reserved_ > file->size_) {
    unreserve(file->reserved_ - file->size_);
    file->reserved_ = file->size_;
  }
  return file;
}

SpoolFile::~SpoolFile() {
  kuvra::Error err = errs::Combine(file_ ? file_->Close() : kuvra::Error(), spool_->fs_.Remove(path_));
  if (err) log::L().Named("vemzagw").Warn("part spool file left behind", log::Err(err));
  spool_->unreserve(reserved_);
}

io::ReadResult SpoolFile::Read(io::ByteSpan buf) {
  if (offset_ >= size_) return {0, io::ErrEOF};
  if (!file_) {
    auto opened = spool_->fs_.Open(path_);
    if (!opened) return {0, opened.error()};
    file_ = std::move(*opened);
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset_));
  io::ReadResult r = file_->ReadAt(buf.first(want), offset_);
  offset_ += static_cast<int64_t>(r.n);
  // The file lost bytes it was written with.
  if (r.err.Is(io::ErrEOF)) r.err = io::ErrUnexpectedEOF;
  return r;
}

}  // namespace kuvra::pkg::vemzagw
