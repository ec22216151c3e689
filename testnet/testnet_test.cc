/*
 * Exercises a test network of one satellite and several storage nodes in two ways: inside the test
 * process through Network, and as a separate program through Program, which spawns the binary and
 * reads its standard output from a pipe. The in-process cases look at the info file, refused
 * configurations and the reuse of a kept directory. The program cases wait for output or an exit;
 * the serving case takes the satellite's address from the info file and calls it with a TestUplink
 * before stopping the program.
 */
#include "testnet/testnet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/pb/rpc.h"
#include "testnet/test_uplink.h"

extern char** environ;

namespace kuvra::testnet {
namespace {

using grpc::StatusCode;

std::string TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/testnet-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so the same string is returned
  // as the path. The caller removes the directory.
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

::metainfo::SegmentInfoRequest Info(const std::string& bucket) {
  ::metainfo::SegmentInfoRequest req;
  req.set_bucket(bucket);
  // Segment -1 with no path set is also the address under which the restart test commits its
  // bucket record, so the two requests must stay alike.
  req.set_segment(-1);
  return req;
}

TEST(NetworkTest, DescribesItsPeers) {
  NetworkConfig config;
  config.storage_nodes = 3;
  config.api_key = "describe-key";
  auto net = Network::Start(config);
  ASSERT_TRUE(net) << net.error().Message();
  std::string dir = (*net)->Dir();
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  std::string path = dir + "/info.json";
  ASSERT_FALSE((*net)->WriteInfo(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The file holds the API key, so
  // only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  nlohmann::json doc = nlohmann::json::parse(in);
  Satellite& sat = (*net)->Satellite();
  EXPECT_EQ(doc["satellite"]["id"], sat.ID().String());
  EXPECT_EQ(doc["satellite"]["address"], sat.Address());
  EXPECT_EQ(doc["satellite"]["pinned_address"], sat.ID().String() + "@" + sat.Address());
  EXPECT_EQ(doc["satellite"]["api_key"], "describe-key");
  ASSERT_EQ(doc["storage_nodes"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& node = (*net)->StorageNodes()[i];
    EXPECT_EQ(doc["storage_nodes"][i]["id"], node->ID().String());
    EXPECT_EQ(doc["storage_nodes"][i]["address"], node->Address());
  }
  EXPECT_EQ(sat.Nodes().size(), 3u);

  ASSERT_FALSE((*net)->Close());
  EXPECT_FALSE(std::filesystem::exists(dir));  // a temporary directory goes with the network
}

TEST(NetworkTest, RefusesBadConfigurations) {
  NetworkConfig config;
  config.api_key = "k";
  for (int nodes : {0, -1, kMaxStorageNodes + 1}) {
    config.storage_nodes = nodes;
    EXPECT_FALSE(Network::Start(config)) << nodes;
  }
  // Back to a valid node count, so that the key alone can cause the refusals below.
  config.storage_nodes = 1;
  for (std::string key : {std::string(), std::string("bad\nkey")}) {
    config.api_key = key;
    EXPECT_FALSE(Network::Start(config));
  }
}

TEST(NetworkTest, KeptDirectorySurvivesARestart) {
  std::string dir = TempDir();
  NetworkConfig config;
  config.storage_nodes = 2;
  config.api_key = "restart-key";
  config.dir = dir;
  NodeID sat_id, node_id;
  {
    // The block ends the life of the first network before the second starts on the same directory.
    // The uplink is declared later and so is destroyed before its network.
    auto net = Network::Start(config);
    ASSERT_TRUE(net) << net.error().Message();
    sat_id = (*net)->Satellite().ID();
    node_id = (*net)->StorageNodes()[0]->ID();
    auto up = TestUplink::New((*net)->Satellite().Address(), "restart-key");
    ASSERT_TRUE(up);
    ::metainfo::SegmentCommitRequest commit;
    commit.set_bucket("kept");
    commit.set_segment(-1);
    commit.mutable_pointer()->set_inline_segment("bucket record");
    // 13 is the length in bytes of the inline text set above.
    commit.mutable_pointer()->set_segment_size(13);
    ASSERT_TRUE((*up)->Metainfo().CommitSegment(Context(), commit));
  }
  auto net = Network::Start(config);
  ASSERT_TRUE(net) << net.error().Message();
  EXPECT_EQ((*net)->Satellite().ID(), sat_id);
  EXPECT_EQ((*net)->StorageNodes()[0]->ID(), node_id);
  auto up = TestUplink::New((*net)->Satellite().Address(), "restart-key");
  ASSERT_TRUE(up);
  auto got = (*up)->Metainfo().SegmentInfo(Context(), Info("kept"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->pointer().inline_segment(), "bucket record");
  ASSERT_FALSE((*net)->Close());
  EXPECT_TRUE(std::filesystem::exists(dir));
  std::filesystem::remove_all(dir);
}

// The program, started with arguments, its standard output read through a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    // Both pipe ends close on exec in the child. The copy that dup2 puts on descriptor 1 does not
    // inherit that flag, so standard output is the child's one remaining link to the pipe.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    // The program's path becomes argv[0]. It goes in before the pointers are taken, since an
    // insertion can move the strings and leave earlier pointers dangling.
    args.insert(args.begin(), KUVRA_TESTNET_BINARY);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, KUVRA_TESTNET_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now; while it stayed open, a read would never report the
    // end of the child's output.
    out_ = fds[0];
  }
  ~Program() {
    // Stop sets pid_ to -1 once it has reaped the child. Without this check, kill(-1) would signal
    // every process that the test may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Output up to and including a line holding text, or everything read
  // when the deadline passes or the output ends first.
  std::string ReadUntil(const std::string& text, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A negative timeout makes poll wait without limit, so a passed deadline has to end the loop
      // before the call.
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    // got_ is kept between calls, so the result also holds what earlier calls read, and a text
    // that has already been seen is found without waiting.
    return got_;
  }

  // The exit status after sig, or -1 when the program is still running
  // after the limit.
  int Stop(int sig, std::chrono::seconds limit) {
    // With sig 0 nothing is sent, and the call just waits for the program to exit by itself.
    if (sig) ::kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal is told apart from a normal exit: SIGTERM (15) gives 143, SIGKILL (9)
        // gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string got_;
};

TEST(ProgramTest, ServesUntilTerminated) {
  std::string dir = TempDir();
  std::string info = dir + "/net.json";
  // Port 0 lets the system pick a free port, so the real address has to be read from the info
  // file.
  Program prog({"--nodes", "3", "--satellite-addr", "127.0.0.1:0", "--api-key", "program-key", "--info-file", info});
  std::string out = prog.ReadUntil("testnet ready", std::chrono::seconds(30));
  ASSERT_NE(out.find("testnet ready"), std::string::npos) << out;

  std::ifstream in(info);
  nlohmann::json doc = nlohmann::json::parse(in);
  std::string address = doc["satellite"]["address"];
  ASSERT_EQ(doc["storage_nodes"].size(), 3u);
  EXPECT_NE(out.find("satellite   " + std::string(doc["satellite"]["id"]) + " " + address), std::string::npos);
  for (const auto& node : doc["storage_nodes"]) {
    EXPECT_NE(out.find("storagenode " + std::string(node["id"]) + " " + std::string(node["address"])),
              std::string::npos);
  }

  auto up = TestUplink::New(address, "program-key");
  ASSERT_TRUE(up) << up.error().Message();
  auto got = (*up)->Metainfo().SegmentInfo(Context(), Info("nothing-here"));
  EXPECT_EQ(pkg::pb::StatusCodeOf(got.error()), StatusCode::NOT_FOUND);

  // Status 0 means that the program caught SIGTERM and exited normally; dying from the signal
  // would give 143.
  EXPECT_EQ(prog.Stop(SIGTERM, std::chrono::seconds(15)), 0);
  EXPECT_FALSE(std::filesystem::exists(info));
  std::filesystem::remove_all(dir);
}

TEST(ProgramTest, FailsOnBadOptions) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--nodes", "0", "--satellite-addr", "127.0.0.1:0"},
                                        std::vector<std::string>{"--no-such-option"}}) {
    Program prog(args);
    EXPECT_EQ(prog.Stop(0, std::chrono::seconds(15)), 1) << args[0];
  }
}

}  // namespace
}  // namespace kuvra::testnet
