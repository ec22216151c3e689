// How many S3 connections a process may hold open: each costs a descriptor,
// and the process keeps others for its piece transfers, spool files, the
// satellite and the debug server.
#pragma once

#include <cstdint>
#include <string>

namespace kuvra::platform::s3 {

// Raises the soft RLIMIT_NOFILE to the hard limit. Answers the soft limit
// in force afterwards (an unlimited one as INT64_MAX), or -1 when it cannot
// be read. Never fails otherwise: a refused raise leaves the old limit.
int64_t RaiseOpenFileLimit();

struct ConnectionBound {
  int connections = 0;
  std::string warning;  // empty, or what to log: the limit leaves too little
};

// The connection bound for an open-file limit of limit descriptors of
// which reserved are kept for other uses: what is left, at most 1 << 20.
// When that is under a quarter of the limit (or the limit is unknown), the
// bound is a quarter of the limit (1024 when unknown) and the answer
// carries a warning saying so.
ConnectionBound BoundConnections(int64_t limit, int64_t reserved);

}  // namespace kuvra::platform::s3
