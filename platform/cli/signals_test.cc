#include "platform/cli/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kuvra::platform::cli {
namespace {

// Writes all of s to fd.
void Put(int fd, const std::string& s) { (void)!write(fd, s.data(), s.size()); }

struct ChildEnd {
  int term_signal = 0;  // the signal that ended the child, 0 if it exited
  std::string report;   // what the child's callbacks wrote
};

// Runs body in a child process (a fresh copy, so the signal thread it starts
// is its own) with the write end of a report pipe; the child exits 0 when
// body returns and no signal ended it within a few seconds.
ChildEnd RunChild(const std::function<void(int report)>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    sleep(5);  // a signal that ends the process ends it here
    _exit(0);
  }
  close(fds[1]);
  ChildEnd end;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) end.report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) end.term_signal = WTERMSIG(status);
  return end;
}

TEST(SignalsTest, ExitSubscribersRunBeforeTheDefaultAction) {
  struct Case {
    const char* name;
    std::function<void(int)> body;
    int term_signal;
    std::string report;
  } cases[] = {
      {"only an exit subscriber: it runs, then the signal ends the process",
       [](int report) {
         BlockSignals();
         static auto exit_sub = SubscribeSignalExit([report](int sig) { Put(report, "exit " + std::to_string(sig) + ";"); });
         kill(getpid(), SIGTERM);
       },
       SIGTERM, "exit 15;"},
      {"a subscriber takes the first signal; the second ends the process after the exit subscriber",
       [](int report) {
         BlockSignals();
         int taken[2];
         if (pipe(taken) != 0) return;
         static auto exit_sub = SubscribeSignalExit([report](int sig) { Put(report, "exit " + std::to_string(sig) + ";"); });
         static auto once = SubscribeSignalOnce([report, w = taken[1]](int sig) {
           Put(report, "got " + std::to_string(sig) + ";");
           Put(w, "x");
         });
         kill(getpid(), SIGINT);
         char c;
         (void)!read(taken[0], &c, 1);
         kill(getpid(), SIGINT);
       },
       SIGINT, "got 2;exit 2;"},
      {"a reset exit subscriber does not run",
       [](int report) {
         BlockSignals();
         auto exit_sub = SubscribeSignalExit([report](int) { Put(report, "exit;"); });
         exit_sub.Reset();
         kill(getpid(), SIGTERM);
       },
       SIGTERM, ""},
  };
  for (const auto& c : cases) {
    auto end = RunChild(c.body);
    EXPECT_EQ(end.term_signal, c.term_signal) << c.name;
    EXPECT_EQ(end.report, c.report) << c.name;
  }
}

}  // namespace
}  // namespace kuvra::platform::cli
