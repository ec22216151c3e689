// Golden tests of the gateway's user-facing texts: every command's --help
// and the config.yaml that `setup --non-interactive` writes. Keys, help texts
// and defaults are what users and their configuration files rely on, so any
// change to them shows here byte for byte.
//
// The expected texts live in cmd/gateway/testdata/. After a deliberate change
// (a new setting, a reworded help text), regenerate them with
//
//   KUVRA_UPDATE_GOLDEN=1 ctest -R cmd_gateway_test
//
// and review the diff of testdata/ before committing it.
//
// The program runs with an empty environment (no KUVRA_ variables), a fixed
// HOME and fixed S3 keys, so the texts do not depend on who runs the test.
// The goldens are those of a development build; a release build has other
// defaults and skips these tests.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kHome = "/home/golden";

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string RunGateway(const std::string& args) {
  std::string cmd = std::string("env -i PATH=/usr/bin:/bin HOME=") + kHome + " " + KUVRA_GATEWAY_BINARY + " " +
                    args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  ReplaceAll(out, KUVRA_GATEWAY_BINARY, "gateway");  // usage lines name the program as invoked
  out += "[exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]\n";
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares got with testdata/<name>, or writes it there when
// KUVRA_UPDATE_GOLDEN is set.
void ExpectGolden(const std::string& name, const std::string& got) {
  fs::path path = fs::path(KUVRA_GATEWAY_TESTDATA) / name;
  const char* update = std::getenv("KUVRA_UPDATE_GOLDEN");
  if (update && *update) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path << " is missing; regenerate with KUVRA_UPDATE_GOLDEN=1";
  EXPECT_EQ(got, ReadFile(path)) << "differs from " << path << "; regenerate with KUVRA_UPDATE_GOLDEN=1 if intended";
}

class GoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunGateway("version").rfind("Development build\n", 0) != 0) {
      GTEST_SKIP() << "the goldens hold the development build's defaults";
    }
  }
};

TEST_F(GoldenTest, HelpTexts) {
  struct Case { const char* args; const char* file; } cases[] = {
      {"--help", "help_root.txt"},
      {"run --help", "help_run.txt"},
      {"setup --help", "help_setup.txt"},
      {"version --help", "help_version.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ExpectGolden(c.file, RunGateway(c.args));
  }
}

TEST_F(GoldenTest, NonInteractiveSetupConfig) {
  fs::path dir = fs::temp_directory_path() / ("gateway-golden-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::path conf = dir / "conf";
  std::string out = RunGateway("setup --non-interactive --config-dir " + conf.string() +
                               " --satellite-addr satellite.example:7777 --api-key golden-api-key"
                               " --enc.key golden-passphrase --vemza.access-key golden-access-key"
                               " --vemza.secret-key golden-secret-key");
  std::string config = ReadFile(conf / "config.yaml");
  fs::remove_all(dir);
  ReplaceAll(out, conf.string(), "$CONFDIR");
  ReplaceAll(config, conf.string(), "$CONFDIR");
  ExpectGolden("setup_stdout.txt", out);
  ExpectGolden("config.yaml", config);
}

}  // namespace
