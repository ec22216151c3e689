// A file system that fails where a real disk would, for tests: it wraps
// another env::FileSystem (the operating system's by default) and, as the
// test switches them on, refuses to create files, fills up after a number
// of bytes, fails reads, or refuses to remove files. It also knows which of
// the files it created still exist, so a test can tell that nothing was
// left behind.
//
//   faultfs::FaultInjectionFileSystem fs;
//   fs.write_room = 0;                       // the next write meets ENOSPC
//   ... run the code under test with fs ...
//   EXPECT_TRUE(fs.LiveFiles().empty());
//
// Safe for concurrent use by multiple threads; the switches may be flipped
// while files are in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/file.h"

namespace kuvra::faultfs {

class FaultInjectionFileSystem final : public env::FileSystemWrapper {
 public:
  explicit FaultInjectionFileSystem(env::FileSystem& target = env::DefaultFileSystem())
      : env::FileSystemWrapper(target) {}

  std::atomic<int> create_errno{0};      // CreateTemp fails with it; 0: off
  std::atomic<int> open_errno{0};        // Open fails with it; 0: off
  std::atomic<int64_t> write_room{-1};   // bytes writable before ENOSPC (all files); -1: no limit
  std::atomic<int> read_errno{0};        // ReadAt fails with it; 0: off
  std::atomic<int> remove_errno{0};      // Remove fails with it (the file stays); 0: off

  Result<std::unique_ptr<env::File>> CreateTemp(const std::string& dir, std::string_view prefix) override;
  Result<std::unique_ptr<env::File>> Open(const std::string& path) override;
  errs::Error Remove(const std::string& path) override;

  // The paths of the files this file system created and has not removed.
  std::vector<std::string> LiveFiles() const;

 private:
  class FaultFile;
  mutable std::mutex mu_;
  std::set<std::string> live_;
};

}  // namespace kuvra::faultfs
