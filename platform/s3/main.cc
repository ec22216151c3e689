/*
 * Turns a command line into a running gateway and brings it down again. RunMain looks up a
 * registered command, fills a CommandContext from flags and environment and runs the action, which
 * can call ServeGateway to listen and block until the server stops. One process-wide registry,
 * guarded by its mutex, links these calls to ShutdownAll, which may come from another thread. Its
 * shutdown flag is never cleared, so a gateway that starts after a shutdown is stopped as well.
 */
#include "platform/s3/main.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/s3/request_auth.h"

namespace kuvra::platform::s3 {

namespace {

// The mutex guards all the other fields. The server pointers are not owned: ServeGateway adds its
// server and removes it before the server is destroyed.
struct Registry {
  std::mutex mu;
  std::map<std::string, GatewayCommand> commands;
  std::set<HttpServer*> servers;
  std::vector<context::CancelFunc> cancels;
  bool shutdown = false;
};

Registry& Reg() {
  // It is never deleted, so the detached signal thread can still use it while the process ends.
  static Registry* r = new Registry;  // lives for the process
  return *r;
}

std::string DefaultConfigDir() {
  const char* home = std::getenv("HOME");
  // With HOME unset or empty, this is "./.vemza", relative to the working directory.
  return fmt::format("{}/.vemza", home && *home ? home : ".");
}

// Creates dir and its missing parents with mode 0700.
Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return Error::New("empty configuration directory");
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each round makes the path one component longer: "/a/b" gives "/a" and then "/a/b". Starting
    // at pos + 1 steps over a leading slash.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return errs::FromErrno(fmt::format("creating {}", path), errno);
    }
  }
  struct stat st;
  // EEXIST above is also the answer when a plain file has the name, so the final path is checked
  // to be a directory.
  if (::stat(dir.c_str(), &st) != 0) return errs::FromErrno(fmt::format("stat {}", dir), errno);
  if (!S_ISDIR(st.st_mode)) return errs::Errorf("{} is not a directory", dir);
  return {};
}

void PrintUsage(FILE* out) {
  std::fprintf(out, "Usage: <program> gateway <name> [--address ADDR] [--config-dir DIR] [--quiet]\n");
  std::fprintf(out, "Gateways:\n");
  // The mutex is not recursive, so this function must not be called with the registry locked.
  std::lock_guard lock(Reg().mu);
  for (const auto& [name, cmd] : Reg().commands) {
    std::fprintf(out, "  %-12s %s\n", name.c_str(), cmd.usage.c_str());
  }
  std::fprintf(out, "Options:\n");
  for (const auto& f : ServerFlags()) {
    std::fprintf(out, "  --%-12s %s (default \"%s\")\n", f.name.c_str(), f.usage.c_str(),
                 f.default_value.c_str());
  }
  for (const auto& f : GlobalFlags()) {
    std::fprintf(out, "  --%-12s %s\n", f.name.c_str(), f.usage.c_str());
  }
}

}  // namespace

std::vector<Flag> ServerFlags() {
  return {{"address", "bind to a specific ADDRESS:PORT, ADDRESS can be an IP or hostname",
           "127.0.0.1:9000", false}};
}

std::vector<Flag> GlobalFlags() {
  return {{"config-dir", "path to the gateway's configuration directory", DefaultConfigDir(),
           false},
          {"quiet", "disable startup information", "false", true}};
}

Error RegisterGatewayCommand(GatewayCommand cmd) {
  if (cmd.name.empty()) return Error::New("gateway command without a name");
  if (!cmd.action) return errs::Errorf("gateway command {} without an action", cmd.name);
  std::lock_guard lock(Reg().mu);
  if (Reg().commands.contains(cmd.name)) {
    return errs::Errorf("gateway command {} registered twice", cmd.name);
  }
  // The key is copied out first, because cmd, with its name, is moved in the same call.
  std::string name = cmd.name;
  Reg().commands.emplace(std::move(name), std::move(cmd));
  return {};
}

int RunMain(const std::vector<std::string>& argv) {
  auto usage_error = [](const std::string& msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    PrintUsage(stderr);
    return 1;
  };
  if (argv.size() < 3 || argv[1] != "gateway") {
    if (argv.size() >= 2 && (argv[1] == "--help" || argv[1] == "-h")) {
      PrintUsage(stdout);
      return 0;
    }
    return usage_error("expected: gateway <name>");
  }
  GatewayCommand cmd;
  {
    std::lock_guard lock(Reg().mu);
    auto it = Reg().commands.find(argv[2]);
    if (it == Reg().commands.end()) {
      // The registry is still locked here, so this branch prints its own line; going through
      // usage_error would lock it again in PrintUsage.
      std::fprintf(stderr, "unknown gateway %s\n", argv[2].c_str());
      return 1;
    }
    // The command is copied so that the action runs without the lock, which ServeGateway and
    // ShutdownAll need to take.
    cmd = it->second;
  }
  CommandContext c;
  c.command = cmd.name;
  c.address = ServerFlags()[0].default_value;
  c.config_dir = DefaultConfigDir();
  for (size_t i = 3; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (!arg.starts_with("--")) return usage_error(fmt::format("unexpected argument {}", arg));
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=' only, so "--config-dir=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "quiet") {
      if (value && *value != "true" && *value != "false") {
        return usage_error(fmt::format("invalid value {} for --quiet", *value));
      }
      // A bare --quiet means true. It never takes the next argument as its value, unlike the two
      // flags below.
      c.quiet = !value || *value == "true";
      continue;
    }
    if (name != "address" && name != "config-dir") {
      return usage_error(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= argv.size()) return usage_error(fmt::format("flag needs an argument: -{}", name));
      // Moves the loop index as well, so that the value is not parsed again as an argument.
      value = argv[++i];
    }
    (name == "address" ? c.address : c.config_dir) = *value;
  }
  const char* ak = std::getenv(kAccessKeyEnv);
  const char* sk = std::getenv(kSecretKeyEnv);
  // An empty variable counts as missing. This comes before MakeDirs, so a start without
  // credentials creates no directory.
  if (!ak || !*ak || !sk || !*sk) {
    std::fprintf(stderr,
                 "Unable to start the gateway: the access key (%s) and the secret key (%s) must "
                 "both be set and not empty.\n",
                 kAccessKeyEnv, kSecretKeyEnv);
    return 1;
  }
  c.credentials = {ak, sk};
  if (auto err = MakeDirs(c.config_dir)) {
    std::fprintf(stderr, "Unable to create the configuration directory: %s\n",
                 err.Message().c_str());
    return 1;
  }
  c.http.address = c.address;
  auto [ctx, cancel] = context::WithCancel(Context());
  c.ctx = ctx;
  {
    std::lock_guard lock(Reg().mu);
    // The flag is read and the cancel function stored under one lock. ShutdownAll therefore either
    // finds the function in the list or has already set the flag, and no context is missed in
    // between.
    if (Reg().shutdown) {
      cancel();
    } else {
      Reg().cancels.push_back(cancel);
    }
  }
  Error err = cmd.action(c);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

void Main(const std::vector<std::string>& argv) {
  int status = RunMain(argv);
  // _Exit runs no destructors or exit handlers and may leave buffered output unwritten, so the
  // streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

Error ServeGateway(CommandContext& cmd, Gateway& gateway,
                   const std::function<void(const std::string&)>& on_listening) {
  auto [layer, layer_err] = gateway.NewGatewayLayer(cmd.credentials);
  if (layer_err) return layer_err;
  if (!layer) return Error::New("the gateway gave no object layer");
  auto auth = NewRequestAuthenticator(cmd.credentials);
  // The api works on raw pointers to the layer and the authenticator. Both are declared before it
  // and the server after it, so they are destroyed last.
  S3Api api(layer.get(), auth.get(), cmd.api);
  HttpServerOptions http = cmd.http;
  // An address in the command context wins over the one in its HTTP options; an empty one leaves
  // those options as they are.
  if (!cmd.address.empty()) http.address = cmd.address;
  auto server = HttpServer::Listen(http, &api);
  if (!server) return server.error();
  {
    std::lock_guard lock(Reg().mu);
    Reg().servers.insert(server->get());
    // Covers a shutdown that came before this server was in the set. Adding and checking under the
    // same lock leaves no gap.
    if (Reg().shutdown) (*server)->Shutdown();
  }
  if (!cmd.quiet) {
    std::printf("Endpoint: http://%s\nAccessKey: %s\n", (*server)->Address().c_str(),
                cmd.credentials.access_key.c_str());
    std::fflush(stdout);
  }
  // Runs on this thread after the listen but before Serve, so a callback that blocks holds up
  // serving.
  if (on_listening) on_listening((*server)->Address());
  Error serve_err = (*server)->Serve();
  {
    std::lock_guard lock(Reg().mu);
    // Must happen before server goes out of scope, or ShutdownAll could call through a dangling
    // pointer.
    Reg().servers.erase(server->get());
  }
  // The layer is shut down even when serving failed. It gets a fresh context, since cmd.ctx may be
  // cancelled by now.
  Error shutdown_err = layer->Shutdown(Context());
  return errs::Combine(serve_err, shutdown_err);
}

void StartGateway(CommandContext& cmd, Gateway& gateway) {
  Error err = ServeGateway(cmd, gateway);
  if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}

void ShutdownAll() {
  std::vector<context::CancelFunc> cancels;
  {
    std::lock_guard lock(Reg().mu);
    Reg().shutdown = true;
    // Holding the lock keeps each pointer valid, because ServeGateway needs the same lock to
    // remove its server.
    for (auto* s : Reg().servers) s->Shutdown();
    cancels.swap(Reg().cancels);
  }
  // Called without the lock, so code that a cancellation sets off may use the registry. The swap
  // emptied the list, so a second ShutdownAll does not call them again.
  for (auto& c : cancels) c();
}

void HandleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask has to be set before the thread starts, because threads inherit it and sigwait needs
  // the signals blocked. Otherwise a signal could take its default action and end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // Runs on an ordinary thread, not in a signal handler, so it may take locks. The thread then
    // ends with the signals still blocked, so a second SIGINT stays pending and does not cut the
    // shutdown short.
    ShutdownAll();
  }).detach();
}

}  // namespace kuvra::platform::s3
