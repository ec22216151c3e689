/*
 * Turns the process's open-file limit into a bound on S3 connections. The soft limit is raised as
 * far as the kernel allows, and the number in force, less what is reserved, becomes the bound. The
 * two steps fit together at the extremes: -1 for an unreadable limit lands in the limit <= 0 case,
 * and INT64_MAX for an unlimited one is cut to 1 << 20.
 */
#include "platform/s3/connection_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kuvra::platform::s3 {

int64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(lim.rlim_cur);
}

ConnectionBound BoundConnections(int64_t limit, int64_t reserved) {
  constexpr int64_t kMost = int64_t{1} << 20;
  if (limit <= 0) {
    return {1024, "the open-file limit (RLIMIT_NOFILE) cannot be read; S3 connections are bounded at 1024"};
  }
  const int64_t left = limit - std::max<int64_t>(reserved, 0);
  // With limit 1024 and reserved 100, 924 are left and are the bound. With reserved 900 only 124
  // are left, under 256, so the bound is 256 with a warning.
  if (left >= limit / 4) return {static_cast<int>(std::min(left, kMost)), {}};
  const int64_t quarter = std::max<int64_t>(limit / 4, 1);
  return {static_cast<int>(std::min(quarter, kMost)),
          fmt::format("the open-file limit ({}) leaves {} descriptors for S3 connections beside the {} kept "
                      "for piece transfers, spool files, the satellite and the debug server; connections are "
                      "bounded at {}, and transfers may fail under load: raise the hard limit (ulimit -Hn)",
                      limit, std::max<int64_t>(left, 0), reserved, quarter)};
}

}  // namespace kuvra::platform::s3
