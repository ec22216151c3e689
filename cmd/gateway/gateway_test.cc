// Runs the gateway executable and checks its commands' output and exit
// statuses.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace
