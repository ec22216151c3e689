// Runs the gateway executable and checks its commands' output and exit
// statuses.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Run {
  int status = -1;
  std::string out;  // standard output and standard error together
};

Run Gateway(const std::string& args) {
  std::string cmd = std::string("env -u KUVRA_LOG_NOTIME HOME=") + std::filesystem::temp_directory_path().string() +
                    "/gateway-test-home XDG_DATA_HOME= " + KUVRA_GATEWAY_BINARY + " " + args + " 2>&1";
  Run r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(GatewayTest, VersionPrintsBuildInformation) {
  auto r = Gateway("version");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.rfind("Development build\n", 0) == 0 || r.out.rfind("Release build\n", 0) == 0) << r.out;
  EXPECT_NE(r.out.find("Version: v"), std::string::npos) << r.out;
}

TEST(GatewayTest, CommandsAndExitStatuses) {
  struct Case { std::string args; int status; std::string has; } cases[] = {
      {"", 0, "Available Commands:"},
      {"--help", 0, "Available Commands:"},
      {"run --help", 0, "Run the S3 gateway"},
      {"run", 1, "config.yaml"},  // no configuration file: error and usage
      {"walk", 1, "Error: unknown command \"walk\""},
      {"version --nope", 1, "Error: unknown flag: --nope"},
      {"--defaults=release version", 0, "build"},
  };
  for (const auto& c : cases) {
    auto r = Gateway(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.has), std::string::npos) << c.args << "\n" << r.out;
  }
}

TEST(GatewayTest, RunWithConfigurationReachesTheHandler) {
  auto dir = std::filesystem::temp_directory_path() / ("gateway-test-conf-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen((dir / "config.yaml").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("log.level: error\n", f);
  std::fclose(f);
  struct Case { std::string args; int status; std::string has; } cases[] = {
      // No satellite answers at the default address.
      {"run --config-dir " + dir.string() + " --satellite-addr 127.0.0.1:1 --server.address 127.0.0.1:0", 1,
       "Fatal error: Failed to contact Satellite.\nPerhaps your configuration is invalid?"},
      {"run --config-dir " + dir.string() + " --server.address nohostport", 1, "Fatal error: "},
      {"version --config-dir " + dir.string(), 0, "build"},
  };
  for (const auto& c : cases) {
    auto r = Gateway(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.has), std::string::npos) << c.args << "\n" << r.out;
  }
  std::filesystem::remove_all(dir);
}

// run takes the set of defaults from the command line, else from the
// configuration file's "defaults" key (which setup writes), and names the
// redundancy scheme it runs with before it contacts the satellite.
TEST(GatewayTest, RunHonoursTheConfiguredDefaults) {
  auto dir = std::filesystem::temp_directory_path() / ("gateway-test-defaults-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  auto setup = Gateway("setup --non-interactive --defaults release --config-dir " + dir.string());
  ASSERT_EQ(setup.status, 0) << setup.out;
  std::string run = "run --config-dir " + dir.string() + " --satellite-addr 127.0.0.1:1 --server.address 127.0.0.1:0";
  struct Case {
    std::string extra;
    std::string has;
  } cases[] = {
      {"", "Redundancy: k/m/o/n = 29/35/80/130, share size 1.0 KiB\n"},
      {" --defaults dev", "Redundancy: k/m/o/n = 4/6/8/10, share size 1.0 KiB\n"},
      {" --rs.success-threshold 70", "Redundancy: k/m/o/n = 29/35/70/130, share size 1.0 KiB\n"},
  };
  // Each run waits for the satellite that is not there: side by side.
  std::vector<std::future<::Run>> runs;
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, Gateway, run + c.extra));
  for (size_t i = 0; i < runs.size(); i++) {
    auto r = runs[i].get();
    EXPECT_EQ(r.status, 1) << cases[i].extra << "\n" << r.out;  // no satellite there
    EXPECT_NE(r.out.find(cases[i].has), std::string::npos) << cases[i].extra << "\n" << r.out;
  }
  // A set the program does not know stops it with the file named.
  std::string text;
  {
    std::ifstream in(dir / "config.yaml");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t at = text.find("\ndefaults: \"release\"\n");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, std::string("\ndefaults: \"release\"\n").size(), "\ndefaults: \"test\"\n");
  std::ofstream(dir / "config.yaml") << text;
  auto bad = Gateway(run);
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("unsupported defaults value \"test\""), std::string::npos) << bad.out;
  std::filesystem::remove_all(dir);
}

// Settings that would be narrowed on their way in (a 32-bit size, a 16-bit
// threshold, an 8-bit cipher) are refused at start-up, before the
// satellite is contacted.
TEST(GatewayTest, SettingsOutOfRangeFailAtStartUp) {
  auto dir = std::filesystem::temp_directory_path() / ("gateway-test-range-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen((dir / "config.yaml").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("log.level: error\n", f);
  std::fclose(f);
  const std::string run =
      "run --config-dir " + dir.string() + " --satellite-addr 127.0.0.1:1 --server.address 127.0.0.1:0 ";
  struct Case { std::string flags, has; } cases[] = {
      {"--rs.erasure-share-size 4194305KiB",
       "Uplink configuration error: rs.erasure-share-size is 4294968320: out of range [1, 16777216]"},
      {"--enc.block-size 4GiB", "Uplink configuration error: enc.block-size is 4294967296"},
      {"--rs.max-threshold 65546", "Uplink configuration error: rs.max-threshold is 65546: out of range [0, 32767]"},
      {"--enc.data-type 257", "Uplink configuration error: enc.data-type is 257: out of range [0, 2]"},
      {"--enc.path-type -1", "Uplink configuration error: enc.path-type is -1"},
  };
  for (const auto& c : cases) {
    auto r = Gateway(run + c.flags);
    EXPECT_EQ(r.status, 1) << c.flags << "\n" << r.out;
    EXPECT_NE(r.out.find(c.has), std::string::npos) << c.flags << "\n" << r.out;
    EXPECT_EQ(r.out.find("Failed to contact Satellite"), std::string::npos) << c.flags << "\n" << r.out;
  }
  std::filesystem::remove_all(dir);
}

// setup makes missing directories 0700, parents included, and leaves the
// mode of one that exists alone.
TEST(GatewayTest, SetupDirectoryModes) {
  namespace fs = std::filesystem;
  auto base = fs::temp_directory_path() / ("gateway-test-modes-" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "existing");
  fs::permissions(base / "existing", fs::perms(0775));
  auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); };
  const std::string flags = " --non-interactive --satellite-addr 127.0.0.1:1 --api-key k --enc.key passphrase";

  auto r = Gateway("setup --config-dir " + (base / "existing").string() + flags);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(base / "existing" / "config.yaml")) << r.out;
  EXPECT_EQ(mode(base / "existing"), 0775);

  r = Gateway("setup --config-dir " + (base / "new" / "deeper").string() + flags);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(base / "new" / "deeper" / "config.yaml")) << r.out;
  EXPECT_EQ(mode(base / "new"), 0700);
  EXPECT_EQ(mode(base / "new" / "deeper"), 0700);
  EXPECT_EQ(mode(base / "new" / "deeper" / "config.yaml"), 0600);
  fs::remove_all(base);
}

// The gateway run on a pseudo-terminal (its standard input, output and
// error, and its controlling terminal), as a person at a terminal runs it.
class PtyGateway {
 public:
  explicit PtyGateway(const std::vector<std::string>& args) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(master_);
      if (login_tty(slave_) != 0) _exit(127);
      std::string home = std::filesystem::temp_directory_path().string() + "/gateway-test-home";
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", "", 1);
      unsetenv("KUVRA_LOG_NOTIME");
      std::vector<char*> argv{const_cast<char*>(KUVRA_GATEWAY_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KUVRA_GATEWAY_BINARY, argv.data());
      _exit(127);
    }
  }
  ~PtyGateway() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  bool Started() const { return pid_ > 0; }
  const std::string& Output() const { return out_; }

  // Reads the terminal until its output holds want after what was matched
  // before; false after about ten seconds or when the output ends.
  bool Expect(std::string_view want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      if (size_t at = out_.find(want, matched_); at != std::string::npos) {
        matched_ = at + want.size();
        return true;
      }
      if (!ReadSome(deadline)) return false;
    }
  }
  void Type(std::string_view text) { (void)!write(master_, text.data(), text.size()); }
  void Kill(int sig) { kill(pid_, sig); }

  // Reads the rest of the output and waits for the process (about ten
  // seconds at most); the wait status, or -1 when it did not end.
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        while (ReadSome(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {}
        return status;
      }
      ReadSome(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }
    return -1;
  }

  // Whether the terminal's echo is on now.
  bool EchoOn() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      int n = poll(&p, 1, 50);
      if (n < 0) return false;
      if (n == 0) continue;
      char buf[4096];
      ssize_t got = read(master_, buf, sizeof buf);
      if (got <= 0) return false;
      out_.append(buf, static_cast<size_t>(got));
      return true;
    }
    return false;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string out_;
  size_t matched_ = 0;
};

std::filesystem::path FreshDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

TEST(GatewayTest, InteractiveSetupWritesTheConfigurationAndPointsAtTheReadme) {
  auto dir = FreshDir("gateway-test-setup");
  PtyGateway gw({"setup", "--config-dir", dir.string()});
  ASSERT_TRUE(gw.Started());
  ASSERT_TRUE(gw.Expect("[1]: ")) << gw.Output();
  gw.Type("\n");
  ASSERT_TRUE(gw.Expect("Enter your API key: ")) << gw.Output();
  gw.Type("the-api-key\n");
  ASSERT_TRUE(gw.Expect("Enter your encryption passphrase: ")) << gw.Output();
  gw.Type("pass phrase\n");
  ASSERT_TRUE(gw.Expect("Enter your encryption passphrase again: ")) << gw.Output();
  gw.Type("pass phrase\n");
  int status = gw.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << gw.Output();
  const std::string& out = gw.Output();
  EXPECT_NE(out.find("Your S3 Gateway is configured and ready to use!"), std::string::npos) << out;
  EXPECT_NE(out.find("* See README.md in the gateway's source tree for some example commands"), std::string::npos)
      << out;
  // Documentation is the project's own: no outside address in the text.
  EXPECT_EQ(out.find("://"), std::string::npos) << out;
  EXPECT_EQ(out.find("pass phrase"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(dir / "config.yaml"));
  std::filesystem::remove_all(dir);
}

// Ctrl-C or SIGTERM at the passphrase prompt ends setup the default way,
// leaves the terminal's echo on and writes no configuration.
TEST(GatewayTest, SignalAtPassphrasePromptRestoresTheTerminal) {
  struct Case {
    const char* name;
    const char* first;  // when not empty, answers the first passphrase prompt
    int signal;         // then typed as Ctrl-C (SIGINT) or sent with kill
  } cases[] = {
      {"Ctrl-C", "", SIGINT},
      {"Ctrl-C at the second prompt", "half\n", SIGINT},
      {"SIGTERM", "", SIGTERM},
  };
  for (const auto& c : cases) {
    auto dir = FreshDir("gateway-test-setup-signal");
    PtyGateway gw({"setup", "--config-dir", dir.string()});
    ASSERT_TRUE(gw.Started()) << c.name;
    ASSERT_TRUE(gw.EchoOn()) << c.name;
    ASSERT_TRUE(gw.Expect("[1]: ")) << c.name << ": " << gw.Output();
    gw.Type("\n");
    ASSERT_TRUE(gw.Expect("Enter your API key: ")) << c.name << ": " << gw.Output();
    gw.Type("the-api-key\n");
    ASSERT_TRUE(gw.Expect("Enter your encryption passphrase: ")) << c.name << ": " << gw.Output();
    EXPECT_FALSE(gw.EchoOn()) << c.name;
    if (*c.first) {
      gw.Type(c.first);
      ASSERT_TRUE(gw.Expect("again: ")) << c.name << ": " << gw.Output();
      EXPECT_FALSE(gw.EchoOn()) << c.name;
    }
    if (c.signal == SIGINT) gw.Type("\x03");
    else gw.Kill(c.signal);
    int status = gw.Wait();
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
        << c.name << ": status " << status << "\n" << gw.Output();
    EXPECT_TRUE(gw.EchoOn()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "config.yaml")) << c.name;
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
