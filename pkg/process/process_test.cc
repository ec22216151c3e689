#include "pkg/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/memory/size.h"
#include "pkg/cfgstruct/bind.h"
#include "pkg/cfgstruct/flags.h"
#include "pkg/process/debug.h"
#include "pkg/telemetry/telemetry.h"
#include "platform/cli/signals.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ChildResult {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

// Runs fn in a child process and collects its exit status and output.
ChildResult RunChild(const std::function<int()>& fn) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    int rc = fn();
    std::fflush(nullptr);
    _exit(rc);
  }
  close(out[1]);
  close(err[1]);
  ChildResult r;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  if (open_fds > 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct RSConfig {
  int min_threshold = 0;
  internal::memory::Size segment_size;
  bool use_peer_ca_whitelist = false;
  static auto Fields() {
    return std::tuple{
        cfgstruct::Field(&RSConfig::min_threshold, "min-threshold", "min shares", 5),
        cfgstruct::Field(&RSConfig::segment_size, "segment-size", "segment size", 64 * internal::memory::kMiB),
        cfgstruct::Field(&RSConfig::use_peer_ca_whitelist, "use-peer-ca-whitelist", "use whitelist", true),
    };
  }
};
struct TestConfig {
  RSConfig rs;
  static auto Fields() { return std::tuple{cfgstruct::Nested(&TestConfig::rs, "rs")}; }
};

// Builds a program with a "run" command bound to TestConfig and runs it on
// args with the process frame; the handler prints the values.
int RunProgram(std::vector<std::string> args, const std::string& conf_dir,
               std::function<kuvra::Error(cli::Command&, const TestConfig&)> handler = nullptr) {
  std::vector<const char*> argv = {"/bin/prog"};
  for (auto& a : args) argv.push_back(a.c_str());
  cli::SetProcessArgs(static_cast<int>(argv.size()), argv.data());
  auto* root = new cli::Command("prog", "a program");
  auto* run = new cli::Command("run", "run it");
  auto* cfg = new TestConfig();
  auto* dir = new std::string();
  cfgstruct::SetupFlag(log::Logger::Nop(), *root, dir, "config-dir", conf_dir, "config directory");
  auto defaults = cfgstruct::DefaultsFlag(*root);
  cfgstruct::Bind(run->Flags(), cfg, {defaults, cfgstruct::ConfDir(*dir)});
  run->run_e = [cfg, handler](cli::Command& c, const std::vector<std::string>&) -> kuvra::Error {
    if (handler) return handler(c, *cfg);
    std::printf("min=%d size=%lld whitelist=%d\n", cfg->rs.min_threshold,
                static_cast<long long>(cfg->rs.segment_size.Int64()), cfg->rs.use_peer_ca_whitelist);
    return {};
  };
  root->AddCommand(run);
  return Exec(*root);
}

class FrameTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("process-test-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void WriteConfig(const std::string& text) { std::ofstream(dir_ / "config.yaml") << text; }
  std::string Dir() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(FrameTest, Precedence) {
  WriteConfig("rs:\n  min-threshold: 29\n");
  struct Case {
    const char* env;  // KUVRA_RS_MIN_THRESHOLD, null for unset
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {nullptr, {"run"}, "min=29"},
      {"10", {"run"}, "min=10"},
      {"10", {"run", "--rs.min-threshold", "12"}, "min=12"},
      {"", {"run"}, "min=29"},  // empty counts as unset
  };
  for (const auto& c : cases) {
    auto r = RunChild([&] {
      if (c.env) setenv("KUVRA_RS_MIN_THRESHOLD", c.env, 1);
      return RunProgram(c.args, Dir());
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), c.want) << r.err;
  }
}

TEST_F(FrameTest, FlatKeysCaseInsensitiveAndDefaults) {
  WriteConfig("RS.Segment-Size: 1MiB\n");
  auto r = RunChild([&] { return RunProgram({"run"}, Dir()); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "min=5 size=1048576 whitelist=1\n");
}

TEST_F(FrameTest, ExitStatuses) {
  struct Case {
    std::string name;
    std::string config;  // "" for no config.yaml
    std::vector<std::string> args;
    std::function<kuvra::Error(cli::Command&, const TestConfig&)> handler;
    int status;
    std::string err_has;
  } cases[] = {
      {"handler error", "{}", {"run"}, [](cli::Command&, const TestConfig&) { return kuvra::Error::New("boom"); }, 1,
       "Fatal error: boom\n"},
      {"missing config.yaml", "", {"run"}, nullptr, 1, "config.yaml: No such file or directory"},
      {"malformed config.yaml", "rs: [1, 2\n", {"run"}, nullptr, 1, "While parsing config"},
      {"bad file value", "rs.min-threshold: abc\n", {"run"}, nullptr, 1,
       "invalid value \"abc\" for key rs.min-threshold from"},
      {"bad bool", "rs.use-peer-ca-whitelist: yes\n", {"run"}, nullptr, 1,
       "invalid value \"yes\" for key rs.use-peer-ca-whitelist"},
      {"bad size", "rs.segment-size: big\n", {"run"}, nullptr, 1, "invalid value \"big\" for key rs.segment-size"},
      {"unknown option", "{}", {"run", "--nope"}, nullptr, 1, "Error: unknown flag: --nope\nUsage:"},
      {"bad option value", "{}", {"run", "--rs.min-threshold=x"}, nullptr, 1, "Error: invalid argument \"x\""},
      {"unknown command", "{}", {"walk"}, nullptr, 1, "Error: unknown command \"walk\""},
      {"unknown file key warns and runs", "no.such-key: 1\n", {"run"}, nullptr, 0,
       "Invalid configuration file key: no.such-key"},
      {"version without config", "", {"version"}, nullptr, 0, ""},
      {"trace file in a missing directory", "{}", {"run", "--debug.trace-out", "/nonexistent/dir/t.svg"}, nullptr, 1,
       "open /nonexistent/dir/t.svg"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "config.yaml");
    if (!c.config.empty()) WriteConfig(c.config);
    auto r = RunChild([&] { return RunProgram(c.args, Dir(), c.handler); });
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << "\n" << r.err;
  }
}

// The frame's root task is traced: a run that fails inside the frame (here
// the trace file cannot be made) counts as an error, not as a success.
TEST_F(FrameTest, RootTaskRecordsTheOutcome) {
  WriteConfig("{}\n");
  struct Case { std::vector<std::string> args; int status; const char* want; } cases[] = {
      {{"run"}, 0, "root errors=0 success=1"},
      {{"run", "--debug.trace-out", "/nonexistent/dir/t.svg"}, 1, "root errors=1 success=0"},
  };
  for (const auto& c : cases) {
    auto r = RunChild([&] {
      int rc = RunProgram(c.args, Dir());
      metrics::Func& f = metrics::Package("pkg/process").Function("root");
      std::printf("root errors=%lld success=%lld\n", static_cast<long long>(f.Errors()),
                  static_cast<long long>(f.Successes()));
      return rc;
    });
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out << r.err;
  }
}

TEST_F(FrameTest, KeysOfAnotherCommandAreNoInvalidKeys) {
  WriteConfig("rs.min-threshold: 7\nno.such-key: 1\n");
  auto r = RunChild([&] { return RunProgram({"version"}, Dir()); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Invalid configuration file key: rs.min-threshold"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Invalid configuration file key: no.such-key"), std::string::npos) << r.err;
}

TEST_F(FrameTest, EnvironmentValueThatDoesNotReadStops) {
  WriteConfig("{}");
  auto r = RunChild([&] {
    setenv("KUVRA_RS_MIN_THRESHOLD", "ten", 1);
    return RunProgram({"run"}, Dir());
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid value \"ten\" for key rs.min-threshold from environment variable "
                       "KUVRA_RS_MIN_THRESHOLD"),
            std::string::npos)
      << r.err;
}

TEST_F(FrameTest, VersionCommandPrintsBuildInformation) {
  auto r = RunChild([&] { return RunProgram({"version"}, Dir()); });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.rfind("Development build\n", 0) == 0 || r.out.rfind("Release build\n", 0) == 0) << r.out;
}

TEST_F(FrameTest, TraceOutWritesSVG) {
  WriteConfig("{}");
  std::string trace = (dir_ / "trace.svg").string();
  auto r = RunChild([&] {
    return RunProgram({"run", "--debug.trace-out", trace}, Dir(), [](cli::Command& c, const TestConfig&) {
      auto t = metrics::Package("pkg/process/test").Task("inner", Ctx(c));
      t.Done();
      return kuvra::Error();
    });
  });
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(trace);
  std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("inner"), std::string::npos);
}

TEST_F(FrameTest, ConfigurationLoggedAtInfo) {
  WriteConfig("log.level: info\n");
  auto r = RunChild([&] {
    setenv("KUVRA_LOG_NOTIME", "1", 1);
    return RunProgram({"run"}, Dir());
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Configuration loaded from: " + (dir_ / "config.yaml").string()), std::string::npos) << r.err;
}

TEST(CtxTest, SignalCancels) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto r = RunChild([sig] {
      cli::BlockSignals();
      cli::Command cmd("x", "");
      Context ctx = Ctx(cmd);
      kill(getpid(), sig);
      return ctx.WaitFor(5s) && ctx.Err().Is(context::kCanceled) ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0);
    std::string name = sig == SIGINT ? "interrupt" : "terminated";
    EXPECT_NE(r.err.find("Got a signal from the OS: \"" + name + "\""), std::string::npos) << r.err;
  }
}

TEST(CtxTest, SignalWithoutSubscriberEndsTheProcess) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    cli::BlockSignals();
    kill(getpid(), SIGTERM);
    sleep(5);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

struct Golden {
  std::string name;
  std::string quoted;
  internal::memory::Size size;
  cli::Duration wait{};
  bool flag = false;
  std::string key;
  std::string secret;
  bool non_interactive = false;
  static auto Fields() {
    using namespace std::chrono_literals;
    return std::tuple{
        cfgstruct::Field(&Golden::name, "name", "a name", "gw"),
        cfgstruct::Field(&Golden::quoted, "quoted", "has quotes", "say \"hi\"\\now"),
        cfgstruct::Field(&Golden::size, "size", "a size", 4 * internal::memory::kKiB),
        cfgstruct::Field(&Golden::wait, "wait", "a wait", 20s),
        cfgstruct::Field(&Golden::flag, "flag", "", false),
        cfgstruct::Field(&Golden::key, "key", "the key", "", cfgstruct::kUser),
        cfgstruct::Field(&Golden::secret, "secret", "the secret", ""),
        cfgstruct::Field(&Golden::non_interactive, "non-interactive", "disable interactive mode", false,
                         cfgstruct::kSetup),
    };
  }
};

TEST(SaveConfigTest, GoldenFile) {
  cli::FlagSet flags;
  Golden cfg;
  cfgstruct::BindSetup(flags, &cfg, {cfgstruct::UseDevDefaults()});
  std::string setup_dir;
  flags.StringVar(&setup_dir, "config-dir", "/x", "main directory");
  ASSERT_FALSE(flags.SetAnnotation("config-dir", "setup", {"true"}));
  ASSERT_FALSE(flags.Set("wait", "1m30s"));  // given on the command line
  std::string path = (fs::temp_directory_path() / ("golden-" + std::to_string(getpid()) + ".yaml")).string();
  testing::internal::CaptureStdout();
  ASSERT_FALSE(SaveConfigWithAllDefaults(flags, path, {{"secret", "s3cr\"t"}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Your configuration is saved to: " + path + "\n");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(path);
  const std::string want =
      "# address to listen on for debug endpoints\n# debug.addr: \"127.0.0.1:0\"\n\n"
      "# flag: false\n\n"
      "# the key\nkey: \"\"\n\n"
      "# if true, log function filename and line number\n# log.caller: false\n\n"
      "# if true, set logging to development mode\n# log.development: false\n\n"
      "# configures log encoding. can either be 'console' or 'json'\n# log.encoding: \"console\"\n\n"
      "# the minimum log level to log\n# log.level: warn\n\n"
      "# can be stdout, stderr, or a filename\n# log.output: \"stderr\"\n\n"
      "# if true, log stack traces\n# log.stack: false\n\n"
      "# address to send telemetry to\n# metrics.addr: \"localhost:9000\"\n\n"
      "# application name for telemetry identification\n# metrics.app: \"pkg_process_test\"\n\n"
      "# application suffix\n# metrics.app-suffix: \"-dev\"\n\n"
      "# how frequently to send up telemetry\n# metrics.interval: 1m0s\n\n"
      "# a name\n# name: \"gw\"\n\n"
      "# has quotes\n# quoted: \"say \\\"hi\\\"\\\\now\"\n\n"
      "# the secret\nsecret: \"s3cr\\\"t\"\n\n"
      "# a size\n# size: 4.0 KiB\n\n"
      "# a wait\nwait: 1m30s\n\n";
  EXPECT_EQ(text, want);
}

TEST(SaveConfigTest, WriteErrorIsReturned) {
  cli::FlagSet flags;
  EXPECT_TRUE(SaveConfigWithAllDefaults(flags, "/nonexistent/dir/config.yaml", {}));
}

// One HTTP GET on loopback; returns status line code, headers and body.
struct HTTPResult {
  int status = 0;
  std::string headers, body;
};
HTTPResult Get(const std::string& addr, const std::string& target) {
  auto colon = addr.rfind(':');
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  HTTPResult r;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.status = std::stoi(all.substr(9, 3));
  r.headers = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

// Running out of descriptors is passing: the server goes on accepting once
// descriptors are free again, instead of dying on the failed accept.
TEST(DebugServerTest, SurvivesAnAcceptWithoutFreeDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own (and starts threads)
  // while the limit is lowered, which fails inside the runtime rather than in
  // the server; the plain build runs this test.
  GTEST_SKIP() << "descriptor exhaustion is not testable under the address sanitizer";
#endif
  metrics::Registry reg;
  auto srv = StartDebugServer("127.0.0.1:0", log::Logger::Nop(), reg);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  const std::string addr = (*srv)->Address();
  const auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Limit descriptors to those open now (every free number lies at or above
  // the lowest free one), then connect: the server's accept fails. Raising
  // the limit again frees them all at once.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = dup(fd);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_LT(dup(fd), 0);
  EXPECT_EQ(errno, EMFILE);
  const int connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(connected, 0);

  const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string all;
  char buf[1024];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
  EXPECT_EQ(Get(addr, "/health").body, "OK\n");
}

TEST(DebugServerTest, Routes) {
  metrics::Registry reg;
  reg.Scope("pkg/example").Counter("hits").Inc(3);
  auto srv = StartDebugServer("127.0.0.1:0", log::Logger::Nop(), reg);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  const std::string addr = (*srv)->Address();

  auto health = Get(addr, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "OK\n");

  auto version = Get(addr, "/version/anything");
  EXPECT_EQ(version.status, 200);
  EXPECT_NE(version.headers.find("Content-Type: application/json"), std::string::npos);
  ASSERT_FALSE(version.body.empty());
  EXPECT_EQ(version.body.back(), '\n');
  EXPECT_TRUE(nlohmann::json::parse(version.body).contains("version"));

  auto mon = Get(addr, "/mon/stats");
  EXPECT_EQ(mon.status, 200);
  EXPECT_NE(mon.body.find("pkg/example"), std::string::npos) << mon.body;
  EXPECT_NE(mon.body.find("hits"), std::string::npos);

  EXPECT_EQ(Get(addr, "/debug/pprof/").status, 200);
  EXPECT_EQ(Get(addr, "/debug/pprof/cmdline").status, 200);
  for (const char* route : {"/debug/pprof/trace", "/debug/pprof/symbol", "/debug/pprof/goroutine"}) {
    EXPECT_EQ(Get(addr, route).status, 501) << route;
  }
  auto memory = Get(addr, "/debug/memory");
  EXPECT_EQ(memory.status, 200);
  for (const char* line : {"VmRSS:", "Threads:", "Anonymous:", "malloc in use:", "malloc arenas:"}) {
    EXPECT_NE(memory.body.find(line), std::string::npos) << line << " in " << memory.body;
  }
  EXPECT_EQ(Get(addr, "/nothing").status, 404);
  EXPECT_EQ(Get(addr, "/debug/pprof/profile?seconds=0").status, 400);
  auto profile = Get(addr, "/debug/pprof/profile?seconds=1");
  EXPECT_TRUE(profile.status == 200 || profile.status == 501) << profile.status;
  if (profile.status == 200) {
    EXPECT_FALSE(profile.body.empty());
  }

  // A second server on the same address cannot listen.
  auto again = StartDebugServer(addr, log::Logger::Nop(), reg);
  EXPECT_FALSE(again.has_value());
}

TEST(DebugServerTest, CommandLineRedactsSecrets) {
  std::vector<std::string> args = {"gw", "run", "--api-key", "k1", "--enc.key=pass", "--vemza.secret-key=s",
                                   "--vemza.access-key=a", "--api-key"};
  std::string got = RedactedCommandLine(args);
  std::string want("gw\0run\0--api-key\0REDACTED\0--enc.key=REDACTED\0--vemza.secret-key=REDACTED\0"
                   "--vemza.access-key=a\0--api-key",
                   sizeof("gw\0run\0--api-key\0REDACTED\0--enc.key=REDACTED\0--vemza.secret-key=REDACTED\0"
                          "--vemza.access-key=a\0--api-key") - 1);
  EXPECT_EQ(got, want);
}

// The passwords inside URL values are redacted and the rest of the value
// stays readable, whether the value is its own argument or after "=".
TEST(DebugServerTest, CommandLineRedactsURLPasswords) {
  struct Case { std::string value, want; } cases[] = {
      {"redis://host:6379?db=1&password=secret", "redis://host:6379?db=1&password=REDACTED"},
      {"redis://user:secret@host/", "redis://user:REDACTED@host/"},
      {"redis://:secret@host:6379/?password=other&db=2", "redis://:REDACTED@host:6379/?password=REDACTED&db=2"},
      {"redis://u:p@ss@host", "redis://u:REDACTED@host"},  // the last '@' ends the userinfo
      {"redis://host?PassWord=s&pass%77ord=t&db=3#frag", "redis://host?PassWord=REDACTED&pass%77ord=REDACTED&db=3#frag"},
      {"https://user:pw@host/a?b=c", "https://user:REDACTED@host/a?b=c"},
      // Nothing secret to hide.
      {"redis://user@host/?db=1", "redis://user@host/?db=1"},
      {"redis://host?password=&mypassword=x&password", "redis://host?password=&mypassword=x&password"},
      {"kesto:///var/lib/revocations.db", "kesto:///var/lib/revocations.db"},
      {"redis://host/path@x:y", "redis://host/path@x:y"},  // '@' in the path is no userinfo
      {"plain:secret@host", "plain:secret@host"},           // not a URL
      {"/dir://user:pw@x", "/dir://user:pw@x"},
      {"127.0.0.1:7777", "127.0.0.1:7777"},
  };
  auto joined = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += '\0';
      out += p;
    }
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactedCommandLine({"gw", "run", "--tls.revocation-dburl", c.value}),
              joined({"gw", "run", "--tls.revocation-dburl", c.want}))
        << c.value;
    EXPECT_EQ(RedactedCommandLine({"gw", "run", "--tls.revocation-dburl=" + c.value}),
              joined({"gw", "run", "--tls.revocation-dburl=" + c.want}))
        << c.value;
    EXPECT_EQ(RedactedCommandLine({"gw", "-x=" + c.value, c.value}), joined({"gw", "-x=" + c.want, c.want})) << c.value;
  }
  // The secret options stay wholly redacted, URL or not.
  EXPECT_EQ(RedactedCommandLine({"gw", "--api-key", "redis://u:p@h", "--enc.key=redis://h?password=p&db=1"}),
            joined({"gw", "--api-key", "REDACTED", "--enc.key=REDACTED"}));
}

TEST(InitMetricsTest, DisabledAndEnabled) {
  ASSERT_FALSE(ProcessFlags().Set("metrics.addr", ""));
  auto err = InitMetrics(Context(), nullptr, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "process error: telemetry disabled");
  EXPECT_TRUE(kProcessError.Has(err));
  ASSERT_FALSE(ProcessFlags().Set("metrics.addr", "localhost:9000"));
  ASSERT_FALSE(ProcessFlags().Set("metrics.interval", "0s"));
  EXPECT_TRUE(InitMetrics(Context(), nullptr, ""));
  // A negative interval would make every sleep of the report loop 1 ns.
  ASSERT_FALSE(ProcessFlags().Set("metrics.interval", "-1m"));
  err = InitMetrics(Context(), nullptr, "");
  EXPECT_EQ(err.Message(), "process error: telemetry disabled");

  // A real sink receives a report with the build statistics.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_FALSE(ProcessFlags().Set("metrics.addr", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
  ASSERT_FALSE(ProcessFlags().Set("metrics.interval", "100ms"));
  metrics::Registry reg;
  auto [ctx, cancel] = context::WithCancel(Context());
  ASSERT_FALSE(InitMetrics(ctx, &reg, "test-instance"));
  bool version_seen = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!version_seen && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    auto d = telemetry::DecodeDatagram(std::string_view(buf, static_cast<size_t>(n)));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->instance, "test-instance");
    EXPECT_EQ(d->application, "pkg_process_test-dev");
    EXPECT_EQ(d->encoding, telemetry::FloatEncoding::kFloat32);
    for (const auto& e : d->entries) version_seen |= e.scope == "env" && e.series == "version" && e.field == "major";
  }
  cancel();
  close(fd);
  EXPECT_TRUE(version_seen);
  ASSERT_FALSE(ProcessFlags().Set("metrics.interval", "1m"));
}

}  // namespace
}  // namespace kuvra::pkg::process
