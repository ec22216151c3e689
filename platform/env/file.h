// The file side of the seam between the data path and the operating system:
// temporary files read and written at offsets, as the tee file and the
// erasure encoder's spool use them. Code takes an env::FileSystem& (the
// operating system's by default) so that a test can hand it one that fails
// where a disk would: a full disk, a read error, a file that cannot be
// removed.
//
//   KUVRA_ASSIGN_OR_RETURN(auto file, fs.CreateTemp(dir, "tee"));
//   auto w = file->WriteAt(data, 0);          // w.err: ENOSPC and the like
//   auto r = file->ReadAt(buf, 0);            // r.err: io::ErrEOF past the end
//   errs::Error err = errs::Combine(file->Close(), fs.Remove(file->Path()));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::platform::env {

// An open file read and written at offsets. Not copyable. ReadAt and
// WriteAt may run at the same time from several threads; Close requires
// that none is running (the caller's synchronisation).
class File : public io::ReaderAt {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override = default;

  // Fills buf from offset: all of it, or fewer bytes with an error:
  // io::ErrEOF when the file ends first, the operating system's error
  // ("read <path>: ...", errno kept) otherwise.
  io::ReadResult ReadAt(io::ByteSpan buf, int64_t offset) override = 0;

  // Writes all of data at offset, or fewer bytes with the operating
  // system's error ("write <path>: ...", errno kept).
  virtual io::WriteResult WriteAt(io::ConstByteSpan data, int64_t offset) = 0;

  // Releases the file's descriptor; the file stays where it is. Answers the
  // operating system's error of closing it. After Close, ReadAt and WriteAt
  // fail with io::ErrClosedPipe and a second Close answers no error.
  virtual errs::Error Close() = 0;

  // The file's path.
  virtual const std::string& Path() const = 0;
};

// Creates, and removes, files. Implementations are safe for concurrent use
// by multiple threads.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates a new empty file in dir (TempDir() when dir is empty) named
  // prefix and six random characters, open for reading and writing and not
  // inherited by child processes. The caller owns the file and removes it.
  // Fails with the operating system's error ("create temporary file
  // <template>: ...", errno kept); nothing is created then.
  virtual Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view prefix) = 0;

  // Opens the existing file at path for reading and writing (not inherited
  // by child processes), so that a file written once need not hold a
  // descriptor until it is read. Fails with the operating system's error
  // ("open <path>: ...", errno kept).
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;

  // Removes the file at path. Fails with the operating system's error
  // ("remove <path>: ...", errno kept).
  virtual errs::Error Remove(const std::string& path) = 0;
};

// A file system that hands every call to another one: the base of wrappers
// that change a few calls (a test's faults, a count of what is open) and
// keep the rest. The target must outlive the wrapper.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view prefix) override {
    return target_.CreateTemp(dir, prefix);
  }
  Result<std::unique_ptr<File>> Open(const std::string& path) override { return target_.Open(path); }
  errs::Error Remove(const std::string& path) override { return target_.Remove(path); }

 protected:
  FileSystem& target() const { return target_; }

 private:
  FileSystem& target_;
};

// The operating system's file system. Never destroyed.
FileSystem& DefaultFileSystem();

// The directory for temporary files: $TMPDIR when it is set and not empty,
// otherwise "/tmp".
std::string TempDir();

}  // namespace kuvra::platform::env

namespace kuvra {
namespace env = platform::env;
}  // namespace kuvra
