// The framework's start-up contract: a registry of gateway subcommands, the
// command line "<prog> gateway <name> [--address A] [--config-dir D]
// [--quiet]", credentials from VEMZA_ACCESS_KEY / VEMZA_SECRET_KEY, the
// framework's own configuration directory (created 0700), and serving a
// gateway until shutdown.
//
// Shutdown and signals: the framework never installs signal handlers by
// itself. An application that takes SIGINT/SIGTERM in a waiting thread of
// its own calls ShutdownAll() from that thread; a program without such a
// thread calls HandleSignals() first thing in main (before any thread
// starts), which blocks the two signals and waits for them in a thread that
// calls ShutdownAll(). ShutdownAll stops accepting, lets running requests
// finish (within the grace period), then ServeGateway shuts the back end
// down and returns; StartGateway then ends the process with status 0 when
// both stopped cleanly and 1 otherwise.
//
//   s3::RegisterGatewayCommand({.name = "kuvra", .usage = "Kuvra",
//                               .flags = s3::ServerFlags() + s3::GlobalFlags(),
//                               .action = [&](s3::CommandContext& c) {
//                                 s3::StartGateway(c, gateway);  // does not return
//                               }});
//   s3::Main({"kuvra", "gateway", "kuvra", "--address", addr,
//             "--config-dir", dir, "--quiet"});  // does not return
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/s3/api.h"
#include "platform/s3/http_server.h"
#include "platform/s3/object_layer.h"

namespace kuvra::platform::s3 {

// Environment variables the credentials come from.
inline constexpr const char* kAccessKeyEnv = "VEMZA_ACCESS_KEY";
inline constexpr const char* kSecretKeyEnv = "VEMZA_SECRET_KEY";

// A command-line option of the framework.
struct Flag {
  std::string name;
  std::string usage;
  std::string default_value;
  bool boolean = false;
};
// "address" (default "127.0.0.1:9000").
std::vector<Flag> ServerFlags();
// "config-dir" (default "$HOME/.vemza") and "quiet".
std::vector<Flag> GlobalFlags();

// What a gateway subcommand's action receives.
struct CommandContext {
  Context ctx;              // cancelled when the gateway shuts down
  std::string command;      // the subcommand's name
  std::string address;      // --address
  std::string config_dir;   // --config-dir (exists, mode 0700)
  bool quiet = false;       // --quiet: no start-up banner
  Credentials credentials;  // from the environment, both non-empty
  HttpServerOptions http;   // address already filled in
  ApiOptions api;
};

using GatewayAction = std::function<Error(CommandContext&)>;

struct GatewayCommand {
  std::string name;
  std::string usage;
  bool hide_help_command = true;
  std::vector<Flag> flags;
  GatewayAction action;
};

// Registers a subcommand of "gateway". Fails when the name is empty, taken,
// or the action is missing. Thread-safe.
Error RegisterGatewayCommand(GatewayCommand cmd);

// Parses argv, checks the credentials, creates the configuration directory
// and runs the subcommand's action. Returns the exit status: 1 with a
// message on standard error for a bad command line, a missing credential, a
// directory that cannot be made, or an action error; else 0.
int RunMain(const std::vector<std::string>& argv);
// RunMain, then ends the process with its status.
[[noreturn]] void Main(const std::vector<std::string>& argv);

// Serves the gateway's object layer on cmd.address until ShutdownAll (or a
// failure to listen or accept), then shuts the layer down. on_listening, when
// set, receives the bound address once serving starts. Returns the error of
// the server and of the layer's Shutdown, combined.
Error ServeGateway(CommandContext& cmd, Gateway& gateway,
                   const std::function<void(const std::string&)>& on_listening = {});
// ServeGateway, then ends the process: status 0 when it returned no error,
// else 1 (the error on standard error).
[[noreturn]] void StartGateway(CommandContext& cmd, Gateway& gateway);

// Shuts every running gateway server down (and any started later). Safe to
// call from any thread, any number of times; not async-signal-safe.
void ShutdownAll();
// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// afterwards) and starts a thread that calls ShutdownAll on the first one.
void HandleSignals();

}  // namespace kuvra::platform::s3
