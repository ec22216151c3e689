// The process frame around every command of the program: Exec runs the
// command tree; before a command's handler runs, the frame merges the
// configuration into the options (command line, then KUVRA_<KEY>
// environment variables, then config.yaml, then defaults), builds and
// installs the logger from the log.* options, starts the debug HTTP server
// on debug.addr, and runs the handler as the traced task "root". Handlers
// use Ctx (cancelled by SIGINT/SIGTERM), InitMetrics (telemetry) and
// SaveConfigWithAllDefaults (the config.yaml writer).
//
// Exit statuses: 0 when the handler succeeds; 1 when it fails ("Fatal
// error: <text>" on standard error); 1 when the run fails before the handler
// (an unknown option, a bad value, a configuration file that is missing for
// a command that needs one, unreadable or malformed; the error and the usage
// are printed).
#pragma once

#include <map>
#include <string>

#include "platform/cli/command.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::process {

namespace cli = platform::cli;

inline const ErrorClass kProcessError{"process error"};

// The process-wide options, shared by every command.
struct Options {
  std::string debug_addr;
  log::Level log_level = log::Level::kWarn;
  bool log_development = false;
  bool log_caller = false;
  bool log_stack = false;
  std::string log_encoding;
  std::string log_output;
  cli::Duration metrics_interval{};
  std::string metrics_addr;
  std::string metrics_app;
  std::string metrics_app_suffix;
};

// The process-wide options (their current values) and the option set that
// holds them.
const Options& ProcessOptions();
cli::FlagSet& ProcessFlags();

// Runs the command tree of root on the process arguments (cli::ProcessArgs)
// after adding the "version" command and the process-wide options; returns
// the exit status. A handler error ends the process with status 1 at once.
int Exec(cli::Command& root);

// A context for cmd's work: a child of the running handler's context (or of
// the background context) that the first SIGINT or SIGTERM cancels, after
// the record "Got a signal from the OS: \"interrupt\"" (or "terminated").
Context Ctx(cli::Command& cmd);

// Starts the telemetry loop under ctx for registry (null: the default one)
// with instance_id (empty: the first hardware address). Returns
// "process error: telemetry disabled" when metrics.addr is empty or
// metrics.interval is zero.
errs::Error InitMetrics(const Context& ctx, metrics::Registry* registry, std::string instance_id);

// Writes config.yaml to path (mode 0600, replacing the file): every option of
// flags plus the process-wide ones, keys in byte order, options annotated
// "setup" left out; options annotated "user", given on the command line or
// overridden are written as "key: value", all others commented out; then
// prints "Your configuration is saved to: <path>". Returns a write error.
errs::Error SaveConfigWithAllDefaults(cli::FlagSet& flags, const std::string& path,
                                      const std::map<std::string, std::string>& overrides);

// The single value of key (a dotted key, as the option names it) in the
// config.yaml at path: "" when the file does not exist or lacks the key.
// Fails when the file cannot be read or parsed, or the key holds no single
// value.
Result<std::string> ConfigFileValue(const std::string& path, const std::string& key);

// The config.yaml text that SaveConfigWithAllDefaults writes.
std::string ConfigText(cli::FlagSet& flags, const std::map<std::string, std::string>& overrides);

}  // namespace kuvra::pkg::process
