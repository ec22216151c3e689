// The debug HTTP endpoint of a command run: health, build information, the
// metrics registry and the profiler routes.
#pragma once

#include <memory>
#include <string>

#include "platform/errs/result.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::process {

// A running debug server. Destroying it stops accepting and waits for the
// requests in flight. Safe to destroy from any thread.
class DebugServer {
 public:
  ~DebugServer();
  // The address it listens on ("127.0.0.1:40123").
  const std::string& Address() const;
  struct State;

 private:
  friend Result<std::unique_ptr<DebugServer>> StartDebugServer(const std::string&, const log::Logger&,
                                                               const metrics::Registry&);
  std::shared_ptr<State> state_;
};

// Listens on addr and serves:
//   /health                 "OK\n"
//   /version/...            the build information as JSON
//   /mon/...                the registry's pages (prefix "/mon" removed)
//   /debug/pprof/           an index of the profiler routes
//   /debug/pprof/cmdline    the command line, NUL-separated, secrets redacted
//   /debug/pprof/profile    a CPU profile (?seconds=N, 1..300, default 30)
//   other /debug/pprof/...  501: no meaning for this program
//   /debug/memory           resident memory (status, smaps_rollup) and the
//                           allocator's in-use, free and arena figures
// Returns the listening error.
Result<std::unique_ptr<DebugServer>> StartDebugServer(const std::string& addr, const log::Logger& logger,
                                                      const metrics::Registry& registry);

// The process arguments joined by NUL bytes, with the values of the secret
// options (api-key, enc.key, vemza.secret-key) replaced by "REDACTED", and
// in every other argument or "--key=value" value that is a URL, the
// userinfo's password and the values of "password" query parameters.
std::string RedactedCommandLine(const std::vector<std::string>& args);

}  // namespace kuvra::pkg::process
