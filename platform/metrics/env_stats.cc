// Statistics of the process and of the host, read from /proc at walk time.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/metrics/metrics.h"

namespace kuvra::platform::metrics {
namespace {

// The value of "<key>: <n> kB" in a /proc status-style file, in bytes, or -1.
double ProcKiB(const char* path, std::string_view key) {
  // A file that cannot be opened makes the first getline fail, so it gives -1 just like a missing
  // key.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The length test keeps the index of the colon in range, and the colon stops a key from
    // matching a longer one that starts with it. "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152;
    // strtod skips the blanks and stops at the unit.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::strtod(line.c_str() + key.size() + 1, nullptr) * 1024;
    }
  }
  return -1;
}

// Counts the entries whose name does not start with a dot, or gives -1 if the directory cannot be
// opened. For /proc/self/fd the result includes the descriptor that opendir itself holds.
double CountDir(const char* path) {
  DIR* d = ::opendir(path);
  if (!d) return -1;
  double n = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

double TvSeconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

}  // namespace

void RegisterProcessStats(Registry& reg) {
  // Captured by value below, so the uptime counts from this registration, not from the start of
  // the process.
  auto start = std::chrono::steady_clock::now();
  reg.Scope("env").Chain("process", [start](const FieldFunc& f) {
    f("uptime_seconds",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    f("rss_bytes", ProcKiB("/proc/self/status", "VmRSS"));
    f("vm_bytes", ProcKiB("/proc/self/status", "VmSize"));
    f("threads", CountDir("/proc/self/task"));
    f("fds", CountDir("/proc/self/fd"));
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) == 0) {
      f("user_seconds", TvSeconds(ru.ru_utime));
      f("system_seconds", TvSeconds(ru.ru_stime));
      // Linux reports ru_maxrss in KiB.
      f("max_rss_bytes", static_cast<double>(ru.ru_maxrss) * 1024);
    }
  });
}

void RegisterHostStats(Registry& reg) {
  reg.Scope("env").Chain("host", [](const FieldFunc& f) {
    double l1, l5, l15;
    if (FILE* fp = std::fopen("/proc/loadavg", "r")) {
      // The three variables are set only if all three numbers were read, so otherwise the load
      // fields are left out.
      if (std::fscanf(fp, "%lf %lf %lf", &l1, &l5, &l15) == 3) {
        f("load1", l1);
        f("load5", l5);
        f("load15", l15);
      }
      std::fclose(fp);
    }
    f("mem_total_bytes", ProcKiB("/proc/meminfo", "MemTotal"));
    f("mem_available_bytes", ProcKiB("/proc/meminfo", "MemAvailable"));
    if (FILE* fp = std::fopen("/proc/uptime", "r")) {
      double up;
      if (std::fscanf(fp, "%lf", &up) == 1) f("uptime_seconds", up);
      std::fclose(fp);
    }
  });
}

}  // namespace kuvra::platform::metrics
