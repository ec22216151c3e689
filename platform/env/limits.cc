/*
 * Fits the process to its machine: counts usable cores, raises the descriptor limit and tunes
 * malloc. The functions are independent of one another, and the two that change settings report
 * trouble as text for the caller to log instead of stopping the process.
 */
#include "platform/env/limits.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace kuvra::platform::env {

int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. If the call fails, for instance because the mask is too small
  // for the machine, the hardware count below is used.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int64_t DescriptorsNeeded(int max_threads) { return static_cast<int64_t>(max_threads) + 256; }

std::string EnsureDescriptorLimit(int64_t needed) {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return "cannot read the open-file limit (RLIMIT_NOFILE)";
  const auto want = static_cast<rlim_t>(needed);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    struct rlimit raised = lim;
    // With a soft limit of 1024, a hard limit of 4096 and 5000 needed, the soft limit becomes 4096
    // and the warning is still returned.
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return {};
  return fmt::format(
      "the open-file limit ({}) is below the {} descriptors the transfer threads may need; raise it (ulimit -n) "
      "or lower the thread count, or requests may fail under load",
      static_cast<uint64_t>(lim.rlim_cur), needed);
}

std::string ConfigureAllocator() {
  std::string refused;
  if (mallopt(M_ARENA_MAX, kMallocArenas) != 1) refused = "M_ARENA_MAX";
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocMmapThreshold)) != 1) {
    refused += refused.empty() ? "M_MMAP_THRESHOLD" : ", M_MMAP_THRESHOLD";
  }
  if (refused.empty()) return {};
  return fmt::format("the allocator refused {}: the process may keep more memory than it uses", refused);
}

}  // namespace kuvra::platform::env
