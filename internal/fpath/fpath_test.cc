/*
 * Checks the path functions through tables and the setup check against real directories. The
 * ApplicationDir cases swap environment variables through a guard that puts them back, because the
 * environment is shared by the whole process. The setup cases build their directories under a
 * fresh temporary root, which the fixture creates before the test and removes after it.
 */
#include "internal/fpath/fpath.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kuvra::internal::fpath {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ApplicationDir, Table) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::vector<std::string_view> parts;
    std::string want;
  };
  // In the row with "a/./b", "" and "../c" the empty part is skipped and the rest joins to
  // "/data/a/./b/../c". The ".." then cancels "b", which leaves "/data/a/c".
  const Case cases[] = {
      {std::nullopt, "/home/u", {"kuvra", "gateway"}, "/home/u/.local/share/kuvra/gateway"},
      {std::nullopt, "/home/u", {"Kuvra", "Identity", "GATEWAY"}, "/home/u/.local/share/kuvra/identity/gateway"},
      {"", "/home/u/", {"kuvra"}, "/home/u/.local/share/kuvra"},
      {"/data//x/", "/home/u", {"kuvra", "gateway"}, "/data/x/kuvra/gateway"},
      {"/data", "/home/u", {"a/./b", "", "../c"}, "/data/a/c"},
      {std::nullopt, std::nullopt, {"kuvra", "gateway"}, "kuvra/gateway"},
      {std::nullopt, "", {"Kuvra"}, "kuvra"},
      {std::nullopt, std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Both guards live for one iteration, so each row starts from the original environment.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(ApplicationDir(std::span<const std::string_view>(c.parts)), c.want);
  }
}

TEST(Clean, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b//", "/a/b"}, {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"}, {"/../a", "/a"},      {"a/../..", ".."},    {"../a/..", ".."},
      {"../../a", "../../a"}, {"./", "."},       {"a/..", "."},        {"/a/b/../../..", "/"},
  };
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so it is
  // kept and the result is "..".
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Clean(in), want) << "path: " << in;
  }
}

class SetupDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fpath_test_XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so tmpl holds the real directory
    // name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(SetupDirTest, Table) {
  enum Kind { kMissing, kEmpty, kOtherFiles, kConfigFile, kConfigDir, kRegularFile };
  struct Case {
    const char* name;
    Kind kind;
    bool want_valid;
    int want_errno;  // 0: no error expected
  };
  const Case cases[] = {
      {"missing", kMissing, true, ENOENT},
      {"empty", kEmpty, true, 0},
      {"other-files", kOtherFiles, true, 0},
      {"config-file", kConfigFile, false, 0},
      {"config-dir", kConfigDir, false, 0},
      {"regular-file", kRegularFile, false, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root_ / c.name;
    switch (c.kind) {
      case kMissing: break;
      case kEmpty: std::filesystem::create_directory(dir); break;
      case kOtherFiles:
        // This creates the case directory as well. The longer name shows that only an exact
        // "config.yaml" counts.
        std::filesystem::create_directories(dir / "config.yaml.bak");
        std::ofstream(dir / "identity.cert") << "x";
        break;
      case kConfigFile:
        std::filesystem::create_directory(dir);
        // The many other entries make it likely that the scan must go well past the first few
        // names; readdir promises no order.
        for (int i = 0; i < 250; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << "x";
        std::ofstream(dir / "config.yaml") << "a: b\n";
        break;
      case kConfigDir: std::filesystem::create_directories(dir / "config.yaml"); break;
      // stat succeeds on a regular file, so the expected ENOTDIR comes from opening it as a
      // directory.
      case kRegularFile: std::ofstream(dir) << "not a directory"; break;
    }
    const SetupDirCheck got = IsValidSetupDir(dir.string());
    EXPECT_EQ(got.valid, c.want_valid);
    // The error is checked apart from valid because the missing directory gives both true and
    // ENOENT.
    if (c.want_errno == 0) {
      EXPECT_FALSE(got.err) << got.err.Message();
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.Errno(), c.want_errno) << got.err.Message();
      EXPECT_NE(got.err.Message().find(dir.string()), std::string::npos) << got.err.Message();
    }
  }
}

}  // namespace
}  // namespace kuvra::internal::fpath
