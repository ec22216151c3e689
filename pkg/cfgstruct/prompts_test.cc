/*
 * Tests address completion by direct calls, and the prompts in child processes that have a
 * pseudo-terminal as standard input and output. The parent plays the user: it waits for a prompt,
 * writes an answer to the master side, then compares what the child printed with what the prompt
 * function returned. The two travel apart, terminal text through the master and the result through
 * a pipe. The signal test sets up its own terminal, because it must still look at the echo setting
 * after the child has died.
 */
#include "pkg/cfgstruct/prompts.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "platform/cli/signals.h"

namespace kuvra::pkg::cfgstruct {
namespace {

// One missing part is filled in per address. "satellite1:" gets the default port, but ":" gets the
// default host and keeps its empty port. An address with more than one colon is not refused:
// "a:b:c" comes back as it was.
TEST(AddressTest, Completion) {
  struct Case { const char* addr; const char* want; } cases[] = {
      {"satellite1:1", "satellite1:1"},
      {"satellite1", "satellite1:7777"},
      {":9", "127.0.0.1:9"},
      {":", "127.0.0.1:"},
      {"satellite1:", "satellite1:7777"},
      {"", "127.0.0.1:7777"},
      {"a:b:c", "a:b:c"},
      {"::1", "127.0.0.1::1"},  // first part empty: default host, then the rest
  };
  for (const auto& c : cases) {
    auto r = ApplyDefaultHostAndPortToAddr(c.addr, "127.0.0.1:7777");
    ASSERT_TRUE(r.has_value()) << c.addr << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.addr;
  }
  // The brackets of an IPv6 default belong to its host: "host" takes over just the port 7777,
  // while ":5" takes the host and gets it back in brackets.
  EXPECT_EQ(*ApplyDefaultHostAndPortToAddr("host", "[::1]:7777"), "host:7777");
  EXPECT_EQ(*ApplyDefaultHostAndPortToAddr(":5", "[::1]:7777"), "[::1]:5");
  EXPECT_FALSE(ApplyDefaultHostAndPortToAddr("x", "nohostport").has_value());
}

// Runs fn in a child process whose standard input and output are a
// pseudo-terminal, feeds it input, and returns everything the child wrote
// (terminal output, then "=> " and the result or "error: " and the text).
struct PtyRun {
  // Line ends appear here as "\r\n", since the terminal turns each newline the child writes into
  // that pair.
  std::string output;
  std::string result;
};

PtyRun RunOnPty(const std::function<Result<std::string>()>& fn, const std::vector<std::string>& lines) {
  int master = -1;
  int result_pipe[2];
  EXPECT_EQ(pipe(result_pipe), 0);
  // The child gets the slave side as standard input, output and error, and as its controlling
  // terminal.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(result_pipe[0]);
    auto r = fn();
    std::string text = r ? "=> " + *r : "error: " + r.error().Message();
    (void)!write(result_pipe[1], text.data(), text.size());
    // Leaves without running the exit handlers and stream flushes that the child inherited from
    // the test program.
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the last read loop would never see the end of
  // the pipe.
  close(result_pipe[1]);
  PtyRun run;
  size_t next = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool eof = false;
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The short timeout lets the loop look at the deadline and at the child's exit while the
    // terminal is silent.
    int n = poll(&p, 1, 100);
    if (n > 0) {
      char buf[512];
      ssize_t got = read(master, buf, sizeof buf);
      // On Linux a read of the master fails with EIO once the child's side is closed, so an error
      // here is the normal end too.
      if (got <= 0) {
        eof = true;
        break;
      }
      run.output.append(buf, static_cast<size_t>(got));
      // Answer each prompt (they end in ": ") with the next line.
      if (run.output.size() >= 2 && run.output.compare(run.output.size() - 2, 2, ": ") == 0 && next < lines.size()) {
        std::string line = lines[next++] + "\n";
        (void)!write(master, line.data(), line.size());
      }
    } else if (n == 0) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // Marks the child as reaped, so that the code below does not signal a process number that
        // may be in use again.
        pid = -1;
        break;
      }
    }
  }
  // Reached with a live pid after the end of output or the deadline. The kill cannot lose a result
  // after a normal end, since the child writes it before it exits and closes the terminal.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  char buf[512];
  ssize_t got;
  while ((got = read(result_pipe[0], buf, sizeof buf)) > 0) run.result.append(buf, static_cast<size_t>(got));
  close(result_pipe[0]);
  close(master);
  return run;
}

// Just the second entry has a port of its own, so the cases can tell a port that was kept from one
// that was completed.
const std::vector<std::string> kSatellites = {"sat-one.example", "sat-two.example:4000", "sat-three.example"};

Result<std::string> AskSatellite() {
  return PromptForSatelliteOn(STDIN_FILENO, STDOUT_FILENO, kSatellites, "127.0.0.1:7777");
}

// An empty line takes choice 1, blanks around an address are dropped, and a second word is an
// error. A single character that is no digit is refused instead of being taken for a host name.
TEST(PromptTest, Satellite) {
  struct Case { std::string line, result; } cases[] = {
      {"", "=> sat-one.example:7777"},
      {"2", "=> sat-two.example:4000"},
      {"3", "=> sat-three.example:7777"},
      {"x", "error: Satellite address cannot be one character"},
      {"my.host", "=> my.host:7777"},
      {"  my.host:99  ", "=> my.host:99"},
      {"two words", "error: expected newline"},
  };
  for (const auto& c : cases) {
    auto run = RunOnPty(AskSatellite, {c.line});
    EXPECT_EQ(run.result, c.result) << c.line;
    EXPECT_NE(run.output.find("Pick satellite to use:\r\n  [1] sat-one.example\r\n  [2] sat-two.example:4000\r\n"
                              "  [3] sat-three.example\r\nPlease enter numeric choice or enter satellite address "
                              "manually [1]: "),
              std::string::npos)
        << run.output;
  }
}

TEST(PromptTest, SatelliteWithShortList) {
  auto run = RunOnPty([] { return PromptForSatelliteOn(STDIN_FILENO, STDOUT_FILENO, {"only:1"}, "127.0.0.1:7777"); },
                      {"2"});
  // A number beyond the list is an error; it is not read as an address.
  EXPECT_EQ(run.result, "error: no satellite is listed as choice 2");
  EXPECT_EQ(run.output.find("[2]"), std::string::npos);
}

TEST(PromptTest, APIKey) {
  EXPECT_EQ(RunOnPty(PromptForAPIKey, {"secret-key"}).result, "=> secret-key");
  EXPECT_EQ(RunOnPty(PromptForAPIKey, {""}).result, "error: API key cannot be empty");
  EXPECT_EQ(RunOnPty(PromptForAPIKey, {"a b"}).result, "error: expected newline");
}

TEST(PromptTest, PassphraseIsNotEchoed) {
  // The passphrase is taken as a whole line, so the space stays in it, unlike in the API key
  // prompt.
  auto ok = RunOnPty(PromptForEncryptionKey, {"hunter two", "hunter two"});
  EXPECT_EQ(ok.result, "=> hunter two");
  EXPECT_EQ(ok.output.find("hunter"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("Enter your encryption passphrase: \r\nEnter your encryption passphrase again: \r\n"),
            std::string::npos)
      << ok.output;

  auto mismatch = RunOnPty(PromptForEncryptionKey, {"one", "two"});
  EXPECT_EQ(mismatch.result, "error: encryption passphrases doesn't match");

  // An empty passphrase is accepted with a warning, so the result is "=> " with nothing after it.
  auto empty = RunOnPty(PromptForEncryptionKey, {"", ""});
  EXPECT_EQ(empty.result, "=> ");
  EXPECT_NE(empty.output.find("Warning: Encryption passphrase is empty!"), std::string::npos);
}

// Reads what is available on fd into out until out holds want (true) or
// about ten seconds have passed (false).
bool ReadUntil(int fd, std::string& out, std::string_view want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // out keeps the text of earlier calls, so a later call needs a want that has not appeared
  // before, such as "again: ".
  while (out.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool EchoOn(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return (t.c_lflag & ECHO) != 0;
}

// Ctrl-C or a SIGTERM at the passphrase prompt of a program that takes its
// signals as the gateway does ends it the default way, with the terminal's
// echo back on.
TEST(PromptTest, SignalAtPassphrasePromptRestoresEcho) {
  struct Case {
    const char* name;
    std::string first;  // when not empty, answers the first prompt
    std::string typed;  // then written to the terminal
    int signal;         // then sent with kill when not 0
    int want_signal;    // the signal that ends the child
  } cases[] = {
      {"Ctrl-C at the first prompt", "", "\x03", 0, SIGINT},
      {"Ctrl-C at the second prompt", "first\n", "\x03", 0, SIGINT},
      {"SIGTERM", "", "", SIGTERM, SIGTERM},
  };
  for (const auto& c : cases) {
    // The parent keeps the slave open during the whole case: it reads the echo setting through it,
    // also after the child has ended.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(EchoOn(slave));
    pid_t pid = fork();
    if (pid == 0) {
      close(master);
      // Makes the slave the child's controlling terminal; without that the byte 0x03 would not be
      // turned into a SIGINT.
      if (login_tty(slave) != 0) _exit(3);
      cli::BlockSignals();
      (void)PromptForEncryptionKey();
      _exit(0);
    }
    std::string out;
    ASSERT_TRUE(ReadUntil(master, out, "Enter your encryption passphrase: ")) << c.name << ": " << out;
    EXPECT_FALSE(EchoOn(slave)) << c.name;
    if (!c.first.empty()) {
      (void)!write(master, c.first.data(), c.first.size());
      EXPECT_TRUE(ReadUntil(master, out, "again: ")) << c.name << ": " << out;
      EXPECT_FALSE(EchoOn(slave)) << c.name;
    }
    (void)!write(master, c.typed.data(), c.typed.size());
    if (c.signal) kill(pid, c.signal);
    int status = 0;
    bool ended = false;
    // Up to 100 tries of 100 ms, about ten seconds; poll without descriptors serves as the sleep.
    for (int i = 0; i < 100 && !ended; i++) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) poll(nullptr, 0, 100);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << c.name;
    // The child must die of the signal itself; an ordinary exit, whatever its status, does not
    // pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.want_signal) << c.name << ": status " << status;
    EXPECT_TRUE(EchoOn(slave)) << c.name;
    close(master);
    close(slave);
  }
}

TEST(PromptTest, PassphraseNeedsATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int devnull[2];
  ASSERT_EQ(pipe(devnull), 0);
  // A pipe has no terminal settings to turn echo off in, so the prompt has to fail. devnull is an
  // ordinary pipe that takes the prompt's output.
  auto r = PromptForEncryptionKeyOn(fds[0], devnull[1]);
  EXPECT_FALSE(r.has_value());
  for (int fd : {fds[0], fds[1], devnull[0], devnull[1]}) close(fd);
}

}  // namespace
}  // namespace kuvra::pkg::cfgstruct
