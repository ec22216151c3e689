/*
 * Puts the switches in front of the wrapped file system. CreateTemp and Open hand out FaultFile
 * wrappers, which consult the switches again on every read and write, so a change also reaches
 * files already open. Paths from CreateTemp stay in live_ until Remove drops them.
 */
#include "testing/faultfs/faultfs.h"

#include <cerrno>

namespace kuvra::faultfs {

class FaultInjectionFileSystem::FaultFile final : public env::File {
 public:
  FaultFile(FaultInjectionFileSystem& fs, std::unique_ptr<env::File> inner) : fs_(fs), inner_(std::move(inner)) {}

  io::ReadResult ReadAt(io::ByteSpan buf, int64_t offset) override {
    if (const int e = fs_.read_errno.load()) return {0, errs::FromErrno("read " + Path(), e)};
    return inner_->ReadAt(buf, offset);
  }

  io::WriteResult WriteAt(io::ConstByteSpan data, int64_t offset) override {
    const auto size = static_cast<int64_t>(data.size());
    int64_t room = fs_.write_room.load();
    // Takes what fits from the room that is left, atomically across files.
    while (room >= 0 && !fs_.write_room.compare_exchange_weak(room, room > size ? room - size : 0)) {
    }
    if (room < 0 || size <= room) return inner_->WriteAt(data, offset);
    // Only the part that fits is written, like a disk filling up midway; a real error from the
    // inner file takes precedence over ENOSPC.
    io::WriteResult res = inner_->WriteAt(data.first(static_cast<size_t>(room)), offset);
    if (res.err) return res;
    return {res.n, errs::FromErrno("write " + Path(), ENOSPC)};
  }

  errs::Error Close() override { return inner_->Close(); }
  const std::string& Path() const override { return inner_->Path(); }

 private:
  // Held by reference, so the file system must outlive its open files.
  FaultInjectionFileSystem& fs_;
  const std::unique_ptr<env::File> inner_;
};

Result<std::unique_ptr<env::File>> FaultInjectionFileSystem::CreateTemp(const std::string& dir,
                                                                        std::string_view prefix) {
  if (const int e = create_errno.load()) return errs::FromErrno("create temporary file in " + dir, e);
  KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<env::File> inner, target().CreateTemp(dir, prefix));
  {
    std::lock_guard lock(mu_);
    // The path is read here because inner is moved into the wrapper below.
    live_.insert(inner->Path());
  }
  return std::unique_ptr<env::File>(new FaultFile(*this, std::move(inner)));
}

Result<std::unique_ptr<env::File>> FaultInjectionFileSystem::Open(const std::string& path) {
  if (const int e = open_errno.load()) return errs::FromErrno("open " + path, e);
  KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<env::File> inner, target().Open(path));
  return std::unique_ptr<env::File>(new FaultFile(*this, std::move(inner)));
}

errs::Error FaultInjectionFileSystem::Remove(const std::string& path) {
  if (const int e = remove_errno.load()) return errs::FromErrno("remove " + path, e);
  errs::Error err = target().Remove(path);
  // ENOENT also means the file is gone, so the path is dropped although the caller still gets the
  // error.
  if (!err || err.Errno() == ENOENT) {
    std::lock_guard lock(mu_);
    live_.erase(path);
  }
  return err;
}

std::vector<std::string> FaultInjectionFileSystem::LiveFiles() const {
  std::lock_guard lock(mu_);
  return {live_.begin(), live_.end()};
}

}  // namespace kuvra::faultfs
