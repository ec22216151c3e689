/*
 * Runs the shared storage contract against this store and then checks what the contract can't
 * know: file mode, error texts, metrics and locking between processes. Contract tests get their
 * stores from OpenFresh, while tests that need a path of their own call Client::New directly.
 * Database files live under one directory named after the process id, which a global test
 * environment removes after the last test.
 */
#include "storage/kestodb/kestodb.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/metrics/metrics.h"
#include "storage/storetest/contract.h"

namespace kuvra::storage::kestodb {
namespace {

namespace fs = std::filesystem;

fs::path TempDir() {
  auto dir = fs::temp_directory_path() / fmt::format("kestodb-test-{}", ::getpid());
  fs::create_directories(dir);
  return dir;
}

std::unique_ptr<KeyValueStore> OpenFresh() {
  // The counter gives the stores of one run separate files: db0, db1 and so on. Removing the path
  // first clears what an earlier process with the same id may have left.
  static int n = 0;
  auto path = TempDir() / fmt::format("db{}", n++);
  fs::remove(path);
  auto c = Client::New(path.string(), "revocations");
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return nullptr;
  }
  return std::move(*c);
}

// Removes the test's database files at exit.
class CleanupEnv : public testing::Environment {
 public:
  void TearDown() override { fs::remove_all(TempDir()); }
};
// Registration has to happen before the tests start, hence the static initialiser. GoogleTest owns
// the environment and deletes it.
const auto* const kCleanup = testing::AddGlobalTestEnvironment(new CleanupEnv);

using storetest::Factory;
using storetest::StoreContract;
INSTANTIATE_TEST_SUITE_P(Lmdb, StoreContract, testing::Values(Factory{"lmdb", OpenFresh}),
                         storetest::FactoryName);

TEST(Kestodb, CreatesOneFileWithMode0600) {
  // The directory is emptied and used for nothing else, because the entry count below must see
  // just what the store created.
  auto dir = TempDir() / "mode";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto path = (dir / "revocations.db").string();
  auto c = Client::New(path, "revocations");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_FALSE((*c)->Put("k", "v"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports together with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no lock file beside the database";
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close()) << "a second close does nothing";
  // Reopening sees the data.
  auto again = Client::New(path, "revocations");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->Get("k"), "v");
}

TEST(Kestodb, ErrorsCarryTheClass) {
  auto store = OpenFresh();
  ASSERT_TRUE(store);
  auto missing = store->Get("abc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "kestodb error: key not found: abc");
  EXPECT_TRUE(ErrKeyNotFound.Has(missing.error()));
  EXPECT_TRUE(kKestodbError.Has(missing.error()));
  // A stored empty value reads as not found, yet GetAll shows it present.
  ASSERT_FALSE(store->Put("empty", ""));
  EXPECT_TRUE(ErrKeyNotFound.Has(store->Get("empty").err()));
  auto all = store->GetAll({"empty"});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0], std::optional<Value>(""));
  auto bad = Client::New("/nonexistent-dir/x.db", "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("kestodb error: ", 0), 0u) << bad.error().Message();
  EXPECT_FALSE(store->Close());
  EXPECT_TRUE(kKestodbError.Has(store->Get("x").err())) << "a closed store fails with its class";
}

TEST(Kestodb, PutsRecordTheirBatchTime) {
  auto& elapsed = metrics::Package("storage/kestodb").IntVal("kestodb_batch_time_elapsed");
  // Earlier tests may have recorded puts already, so the test compares against a starting count.
  auto before = elapsed.Count();
  auto store = OpenFresh();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Put("a", "1"));
  ASSERT_FALSE(store->Put("b", "2"));
  EXPECT_TRUE(store->Put("", "x"));
  EXPECT_EQ(elapsed.Count(), before + 2) << "empty keys are refused before anything is recorded";
  EXPECT_GT(elapsed.Max(), 0);
}

TEST(Kestodb, SecondProcessWaitsAboutOneSecondForTheLock) {
  auto path = (TempDir() / "locked.db").string();
  fs::remove(path);
  auto c = Client::New(path, "b");
  ASSERT_TRUE(c);
  // The path was computed before the fork, since TempDir would give the child another directory.
  // The parent keeps c open until the child has ended.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto start = std::chrono::steady_clock::now();
    auto other = Client::New(path, "b");
    auto waited = std::chrono::steady_clock::now() - start;
    // The result travels in the exit status: 0 means that opening failed after at least 900 ms.
    // _exit skips the exit handlers and static destructors copied from the parent.
    _exit(!other && waited >= std::chrono::milliseconds(900) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kuvra::storage::kestodb
