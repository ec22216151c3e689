#include "pkg/vemzagw/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "pkg/vemzagw/gateway.h"
#include "pkg/vemzagw/keylock.h"

namespace kuvra::pkg::vemzagw {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

std::string TempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

kuvra::Error WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errs::FromErrno("write spool file", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

kuvra::Error TooLarge(int64_t limit) {
  return kSpoolFull.Wrap(SlowDown(
      fmt::format("the part spool is full ({} bytes): the part is refused until earlier parts are stored", limit)));
}

}  // namespace

std::shared_ptr<Spool> NewSpool(std::string dir, int64_t limit) {
  return std::make_shared<Spool>(std::move(dir), limit);
}

Spool::Spool(std::string dir, int64_t limit) : dir_(dir.empty() ? TempDir() : std::move(dir)), limit_(limit) {}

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
  std::string path = (std::filesystem::path(dir_) / "kuvra-part-XXXXXX").string();
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    unreserve(reserved);
    return errs::FromErrno(fmt::format("create spool file in {}", dir_), errno);
  }
  path.assign(tmpl.data());
  // From here on the file is the SpoolFile's: dropping it removes the file
  // and gives its reservation back.
  std::unique_ptr<SpoolFile> file(new SpoolFile(shared_from_this(), path, 0, reserved));
  std::vector<uint8_t> buf(kCopyBuffer);
  kuvra::Error err;
  for (;;) {
    io::ReadResult r = body.Read(io::ByteSpan(buf.data(), buf.size()));
    if (r.n > 0) {
      int64_t after = file->size_ + static_cast<int64_t>(r.n);
      if (after > file->reserved_) {
        if (!reserve(after - file->reserved_)) {
          err = TooLarge(limit_);
          break;
        }
        file->reserved_ = after;
      }
      if ((err = WriteAll(fd, buf.data(), r.n))) break;
      file->size_ = after;
    }
    if (r.err) {
      if (!r.err.Is(io::ErrEOF)) err = r.err;
      break;
    }
  }
  if (::close(fd) != 0 && !err) err = errs::FromErrno("close spool file", errno);
  if (err) return err;
  // A body shorter than declared gives back what it did not use.
  if (file->reserved_ > file->size_) {
    unreserve(file->reserved_ - file->size_);
    file->reserved_ = file->size_;
  }
  return file;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
  spool_->unreserve(reserved_);
}

io::ReadResult SpoolFile::Read(io::ByteSpan buf) {
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return {0, errs::FromErrno("open spool file", errno)};
  }
  if (offset_ >= size_) return {0, io::ErrEOF};
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset_));
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), want, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, errs::FromErrno("read spool file", errno)};
    if (n == 0) return {0, io::ErrUnexpectedEOF};  // the file lost bytes it was written with
    offset_ += n;
    return {static_cast<size_t>(n), {}};
  }
}

}  // namespace kuvra::pkg::vemzagw
