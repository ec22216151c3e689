// The operating system's file system behind the seam: temporary files made
// in a directory, read and written at offsets, closed and removed.
#include "platform/env/file.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kuvra::platform::env {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "env_file_test_XXXXXX").string();
    // mkdtemp writes the final name into tmpl itself, so dir_ can be set only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(FileTest, TemporaryFileReadAndWrittenAtOffsets) {
  FileSystem& files = DefaultFileSystem();
  auto file = files.CreateTemp(dir_.string(), "spool");
  ASSERT_TRUE(file) << file.error().Message();
  const fs::path path = (*file)->Path();
  EXPECT_EQ(path.parent_path(), dir_);
  EXPECT_EQ(path.filename().string().rfind("spool", 0), 0u) << path;
  // Five characters of "spool" plus the six that replace the template's X's.
  EXPECT_EQ(path.filename().string().size(), 5u + 6u) << path;
  EXPECT_EQ(fs::file_size(path), 0u);

  // Out of order, with a hole that reads as zeros.
  EXPECT_FALSE((*file)->WriteAt(io::AsBytes("world"), 8).err);
  // "world" already occupies bytes 8 to 12, so writing bytes 0 to 4 leaves 5 to 7 as the hole and
  // the file 13 bytes long.
  auto w = (*file)->WriteAt(io::AsBytes("hello"), 0);
  EXPECT_EQ(w.n, 5u);
  EXPECT_FALSE(w.err);
  std::string buf(13, '?');
  auto r = (*file)->ReadAt(io::ByteSpan(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), 0);
  EXPECT_EQ(r.n, 13u);
  EXPECT_FALSE(r.err);
  // The explicit length 13 is needed because a plain literal would stop at the first NUL and
  // compare only "hello".
  EXPECT_EQ(buf, std::string("hello\0\0\0world", 13));

  // A read that reaches past the end answers what there is and ErrEOF.
  std::string tail(8, '?');
  // From offset 10 only bytes 10, 11 and 12 remain of the 13. The first pread returns those three
  // and the next returns 0, which ends the read with got = 3.
  r = (*file)->ReadAt(io::ByteSpan(reinterpret_cast<uint8_t*>(tail.data()), tail.size()), 10);
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(r.err.Is(io::ErrEOF)) << r.err.Message();
  EXPECT_EQ(tail.substr(0, 3), "rld");

  // Closed: the file stays until removed; the ends refuse further use.
  EXPECT_FALSE((*file)->Close());
  // The second Close finds -1 in place of the descriptor and answers the empty error.
  EXPECT_FALSE((*file)->Close());
  EXPECT_TRUE((*file)->WriteAt(io::AsBytes("x"), 0).err.Is(io::ErrClosedPipe));
  EXPECT_TRUE((*file)->ReadAt(io::ByteSpan(reinterpret_cast<uint8_t*>(buf.data()), 1), 0).err.Is(io::ErrClosedPipe));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(files.Remove(path.string()));
  EXPECT_FALSE(fs::exists(path));
  // unlink finds no such name the second time, and the number it left in errno must survive into
  // the error.
  EXPECT_EQ(files.Remove(path.string()).Errno(), ENOENT);
}

TEST_F(FileTest, CreationFailsWithTheSystemsError) {
  std::ofstream(dir_ / "plain-file") << "x";
  struct Case {
    const char* name;
    std::string dir;
    int want_errno;
  };
  const Case cases[] = {
      {"missing directory", (dir_ / "missing").string(), ENOENT},
      {"directory is a file", (dir_ / "plain-file").string(), ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases fail inside mkostemp: the template is either below a directory that does not
    // exist or below a regular file, which cannot serve as a path component.
    auto file = DefaultFileSystem().CreateTemp(c.dir, "tee");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Errno(), c.want_errno) << file.error().Message();
  }
}

TEST(TempDirTest, FollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied before the first setenv, which may invalidate the pointer getenv returned.
  // After this, old serves only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(TempDir(), "/var/tmp/x");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDir(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempDir(), "/tmp");
  // If the variable was unset at the start, the unsetenv above has already put that state back.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace kuvra::platform::env
