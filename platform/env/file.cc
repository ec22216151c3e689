/*
 * Wraps POSIX descriptors as files: the file system object opens or creates one and hands it to a
 * file object, which owns it until closed. Reads and writes carry their own offset, so calls share
 * no file position. Failed system calls come back as errors built from errno and the path.
 */
#include "platform/env/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/log/log.h"

namespace kuvra::platform::env {
namespace {

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A destructor cannot return the error, so it is logged; after an earlier Close this does
  // nothing.
  ~PosixFile() override {
    if (errs::Error err = Close()) log::L().Named("env").Warn("file closed with an error", log::Err(err));
  }

  io::ReadResult ReadAt(io::ByteSpan buf, int64_t offset) override {
    const int fd = fd_.load();
    if (fd < 0) return {0, io::ErrClosedPipe};
    size_t got = 0;
    // pread may return less than asked: with 100 bytes wanted at offset 50 and 60 read, the next
    // round asks for 40 at 110.
    while (got < buf.size()) {
      const ssize_t r =
          ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return {got, errs::FromErrno("read " + path_, errno)};
      }
      // The bytes before the end still count; a buffer filled exactly to the end gets no error.
      if (r == 0) return {got, io::ErrEOF};
      got += static_cast<size_t>(r);
    }
    return {got, {}};
  }

  io::WriteResult WriteAt(io::ConstByteSpan data, int64_t offset) override {
    const int fd = fd_.load();
    if (fd < 0) return {0, io::ErrClosedPipe};
    size_t put = 0;
    while (put < data.size()) {
      const ssize_t w =
          ::pwrite(fd, data.data() + put, data.size() - put, static_cast<off_t>(offset + static_cast<int64_t>(put)));
      if (w < 0) {
        if (errno == EINTR) continue;
        // The first put bytes are already in the file.
        return {put, errs::FromErrno("write " + path_, errno)};
      }
      put += static_cast<size_t>(w);
    }
    return {put, {}};
  }

  errs::Error Close() override {
    // The exchange gives the descriptor to one caller only, so a repeated Close cannot close a
    // number the system has since reused.
    const int fd = fd_.exchange(-1);
    if (fd < 0) return {};
    if (::close(fd) != 0) return errs::FromErrno("close " + path_, errno);
    return {};
  }

  const std::string& Path() const override { return path_; }

 private:
  std::atomic<int> fd_;
  const std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view prefix) override {
    std::string path = dir.empty() ? TempDir() : dir;
    // back() needs a non-empty path, which TempDir ensures.
    if (path.back() != '/') path += '/';
    path += prefix;
    path += "XXXXXX";
    // Replaces the X's in place, so path then holds the real name.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return errs::FromErrno("create temporary file " + path, errno);
    return std::unique_ptr<File>(new PosixFile(fd, std::move(path)));
  }

  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    // Without O_CREAT, a missing file is an error.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errs::FromErrno("open " + path, errno);
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }

  errs::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return errs::FromErrno("remove " + path, errno);
    return {};
  }
};

}  // namespace

FileSystem& DefaultFileSystem() {
  static PosixFileSystem* fs = new PosixFileSystem();  // never destroyed: files may be removed at exit
  return *fs;
}

std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return (env != nullptr && *env != '\0') ? std::string(env) : std::string("/tmp");
}

}  // namespace kuvra::platform::env
