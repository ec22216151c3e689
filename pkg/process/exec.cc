#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/version/version.h"
#include "pkg/cfgstruct/bind.h"
#include "pkg/process/debug.h"
#include "pkg/process/process.h"
#include "pkg/telemetry/telemetry.h"
#include "platform/cli/signals.h"
#include "platform/strings/strings.h"

namespace kuvra::pkg::process {
namespace {

metrics::Scope& mon = metrics::Package("pkg/process");

std::string Quote(std::string_view s) { return cli::Quote(s); }

Options& MutableOptions() {
  static Options* opts = new Options();
  return *opts;
}

std::string ProgramBaseName() {
  const auto& args = cli::ProcessArgs();
  if (args.empty()) return "";
  return std::filesystem::path(args[0]).filename().string();
}

std::mutex context_mu;  // guards contexts
std::map<cli::Command*, Context>& Contexts() {
  static auto* m = new std::map<cli::Command*, Context>();
  return *m;
}

std::string EnvName(std::string_view key) {
  std::string out = "KUVRA_";
  for (char c : key) {
    if (c == '.' || c == '-') out += '_';
    else out += platform::strings::AsciiToUpper(c);
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  log::StdFatal(fmt::format("failed to check for file existence: {}", std::strerror(errno)));
}

// Flattens a YAML document into lower-case "a.b.c" keys.
errs::Error Flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, YAML::Node>& out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) return errs::Errorf("configuration key under {} is not a text", Quote(prefix));
      std::string k = platform::strings::AsciiLower(kv.first.Scalar());
      KUVRA_RETURN_IF_ERROR(Flatten(kv.second, prefix.empty() ? k : prefix + "." + k, out));
    }
    return {};
  }
  if (!prefix.empty()) out[prefix] = node;
  return {};
}

Result<std::map<std::string, YAML::Node>> ReadConfigFile(const std::string& path) {
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    return errs::Errorf("open {}: {}", path, std::strerror(errno ? errno : ENOENT));
  } catch (const YAML::Exception& e) {
    return errs::Errorf("While parsing config: {}: {}", path, e.what());
  }
  std::map<std::string, YAML::Node> out;
  if (doc.IsNull()) return out;
  if (!doc.IsMap()) return errs::Errorf("While parsing config: {}: the document is not a map of keys", path);
  KUVRA_RETURN_IF_ERROR(Flatten(doc, "", out));
  return out;
}

struct MergeResult {
  std::string config_path;  // the file read, "" when none
  std::vector<std::string> broken_keys;
};

// Whether some command of cmd's program declares key: one config.yaml
// serves every command, so a key of another command is no mistake.
bool KnownToProgram(cli::Command& cmd, const std::string& key) {
  std::function<bool(cli::Command&)> walk = [&](cli::Command& c) {
    if (c.Flags().Lookup(key) || c.PersistentFlags().Lookup(key)) return true;
    for (cli::Command* child : c.Commands()) {
      if (walk(*child)) return true;
    }
    return false;
  };
  return walk(*cmd.Root());
}

// Merges environment and file values into the options of flags.
Result<MergeResult> Merge(cli::Command& cmd) {
  cli::FlagSet& flags = cmd.Flags();
  MergeResult res;
  std::map<std::string, YAML::Node> file;
  std::string dir;
  if (cli::Flag* f = flags.Lookup("config-dir")) dir = f->value->String();
  if (!dir.empty()) {
    std::string path = (std::filesystem::path(cfgstruct::ExpandEnv(dir)) / "config.yaml").string();
    auto type = cmd.annotations.find("type");
    bool optional = type != cmd.annotations.end() && type->second == "setup";
    if (!optional || FileExists(path)) {
      KUVRA_ASSIGN_OR_RETURN(file, ReadConfigFile(path));
      res.config_path = path;
    }
  }
  std::vector<errs::Error> bad;
  flags.VisitAll([&](cli::Flag& f) {
    if (f.changed) return;  // the command line wins and already holds its value
    std::string text, source;
    if (const char* env = std::getenv(EnvName(f.name).c_str()); env && *env) {
      text = env;
      source = "environment variable " + EnvName(f.name);
    } else if (auto it = file.find(f.name); it != file.end()) {
      const YAML::Node& n = it->second;
      if (n.IsNull()) {
        text = "";
      } else if (n.IsScalar()) {
        text = n.Scalar();
      } else {
        bad.push_back(errs::Errorf("invalid value for key {} in {}: not a single value", f.name, res.config_path));
        return;
      }
      source = res.config_path;
    } else {
      return;
    }
    if (auto err = f.value->Set(text)) {
      bad.push_back(errs::Errorf("invalid value {} for key {} from {}: {}", Quote(text), f.name, source, err.Message()));
    }
  });
  for (const auto& [key, node] : file) {
    if (!flags.Lookup(key) && !KnownToProgram(cmd, key)) res.broken_keys.push_back(key);
  }
  if (!bad.empty()) return errs::Combine(std::move(bad));
  return res;
}

Result<log::Logger> NewLogger() {
  const Options& o = ProcessOptions();
  log::Config cfg;
  cfg.level = o.log_level;
  cfg.development = o.log_development;
  cfg.caller = o.log_caller;
  cfg.stack = o.log_stack;
  cfg.encoding = o.log_encoding;
  cfg.output = o.log_output;
  cfg.color = true;
  return log::New(cfg);
}

[[noreturn]] void FatalHandlerError(const log::Logger& logger, const errs::Error& err) {
  std::fprintf(stderr, "Fatal error: %s\n", err.Message().c_str());
  logger.Debug(fmt::format("Fatal error: {}", err.Detailed()));
  logger.Sync();
  std::fflush(nullptr);
  std::_Exit(1);
}

errs::Error WriteSpans(int fd, const std::shared_ptr<metrics::SpanCollector>& spans) {
  std::string svg = metrics::RenderSVG(spans->Spans());
  errs::Error werr;
  std::string_view rest = svg;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = errs::FromErrno("write trace", errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  errs::Error cerr = ::close(fd) != 0 ? errs::FromErrno("close trace", errno) : errs::Error();
  return errs::Combine(werr, cerr);
}

// Runs cmd's own handler inside the frame.
errs::Error Wrapper(cli::Command& cmd, const std::vector<std::string>& args, const cli::Command::Handler& handler,
                    std::string* trace_out) {
  // A failing handler ends the process with "Fatal error: ..." once the root
  // task has recorded the failure and the frame has put the process logger
  // back.
  std::optional<log::Logger> fatal_logger;
  errs::Error result = mon.Trace("root", Context(), [&](const Context& task_ctx) -> errs::Error {

    auto merged = Merge(cmd);
    if (!merged) return merged.error();
    auto logger = NewLogger();
    if (!logger) return logger.error();
    if (!merged->config_path.empty()) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(merged->config_path, ec);
      if (ec) logger->Debug("unable to resolve path", log::String("error", ec.message()));
      logger->Info("Configuration loaded from: " + (ec ? merged->config_path : abs.string()));
    }
    log::Logger previous = log::SetProcess(*logger);
    auto restore_std = log::RedirectStdLog(*logger, log::Level::kInfo);
    struct Restore {
      log::Logger previous;
      std::function<void()> restore_std;
      log::Logger logger;
      ~Restore() {
        restore_std();
        log::SetProcess(previous);
        logger.Sync();
      }
    } restore{previous, restore_std, *logger};

    for (const auto& key : merged->broken_keys) logger->Warn(fmt::format("Invalid configuration file key: {}", key));

    std::unique_ptr<DebugServer> debug;
    if (auto srv = StartDebugServer(ProcessOptions().debug_addr, *logger, metrics::Registry::Default())) {
      debug = std::move(*srv);
    } else {
      logger->Error("failed to start debug endpoints", log::Err(srv.error()));
    }

    Context ctx = task_ctx;
    std::shared_ptr<metrics::SpanCollector> spans;
    int trace_fd = -1;
    if (!trace_out->empty()) {
      trace_fd = ::open(trace_out->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (trace_fd < 0) return errs::FromErrno(fmt::format("open {}", *trace_out), errno);
      std::tie(ctx, spans) = metrics::CollectSpans(ctx);
    }
    {
      std::lock_guard lock(context_mu);
      Contexts()[&cmd] = ctx;
    }
    errs::Error err = handler(cmd, args);
    {
      std::lock_guard lock(context_mu);
      Contexts().erase(&cmd);
    }
    if (trace_fd >= 0) {
      if (auto werr = WriteSpans(trace_fd, spans)) logger->Error("failed to write svg", log::Err(werr));
    }
    if (err) fatal_logger = *logger;
    return err;
  });
  if (result && fatal_logger) FatalHandlerError(*fatal_logger, result);
  return result;
}

void Cleanup(cli::Command& cmd) {
  for (cli::Command* c : cmd.Commands()) Cleanup(*c);
  if (cmd.run && !cmd.run_e) {
    std::fprintf(stderr, "command %s has a handler without an error result; use run_e instead\n", cmd.Name().c_str());
    std::_Exit(2);
  }
  if (!cmd.run_e) return;
  // The option's storage lives as long as the wrapper that reads it.
  auto trace_out = std::make_shared<std::string>();
  cmd.Flags().StringVar(trace_out.get(), "debug.trace-out", "", "If set, a path to write a process trace SVG to");
  cli::Command::Handler own = std::move(cmd.run_e);
  cmd.run_e = [own = std::move(own), trace_out](cli::Command& c, const std::vector<std::string>& args) {
    return Wrapper(c, args, own, trace_out.get());
  };
}

errs::Error CmdVersion(cli::Command&, const std::vector<std::string>&) {
  const auto& b = internal::version::Build();
  std::string out = b.release ? "Release build\n" : "Development build\n";
  if (!b.version.IsZero()) out += "Version: " + b.version.String() + "\n";
  if (b.timestamp != internal::version::kZeroTime) out += "Build timestamp: " + b.TimestampRFC822() + "\n";
  if (!b.commit_hash.empty()) out += "Git commit: " + b.commit_hash + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

}  // namespace kuvra::pkg::process

// The log level as an option value.
template <>
struct kuvra::pkg::cfgstruct::TextForm<kuvra::log::Level> {
  static errs::Error Set(log::Level& v, std::string_view text) {
    KUVRA_ASSIGN_OR_RETURN(v, log::ParseLevel(text));
    return {};
  }
  static std::string String(const log::Level& v) { return std::string(log::LevelName(v)); }
  static std::string Type() { return "log.Level"; }
};

// The process-wide options. The program name is read when they are bound.
template <>
struct kuvra::pkg::cfgstruct::RecordFields<kuvra::pkg::process::Options> {
  static auto Get() {
    using O = process::Options;
    return std::tuple{
        Field(&O::debug_addr, "debug.addr", "address to listen on for debug endpoints", "127.0.0.1:0"),
        Field(&O::log_level, "log.level", "the minimum log level to log", log::Level::kWarn),
        Field(&O::log_development, "log.development", "if true, set logging to development mode", false),
        Field(&O::log_caller, "log.caller", "if true, log function filename and line number", false),
        Field(&O::log_stack, "log.stack", "if true, log stack traces", false),
        Field(&O::log_encoding, "log.encoding", "configures log encoding. can either be 'console' or 'json'",
              "console"),
        Field(&O::log_output, "log.output", "can be stdout, stderr, or a filename", "stderr"),
        Field(&O::metrics_interval, "metrics.interval", "how frequently to send up telemetry", std::chrono::minutes(1)),
        Field(&O::metrics_addr, "metrics.addr", "address to send telemetry to", "localhost:9000"),
        Field(&O::metrics_app, "metrics.app", "application name for telemetry identification",
              process::ProgramBaseName()),
        Field(&O::metrics_app_suffix, "metrics.app-suffix", "application suffix", "-dev"),
    };
  }
};

namespace kuvra::pkg::process {

cli::FlagSet& ProcessFlags() {
  static cli::FlagSet* set = [] {
    auto* fs = new cli::FlagSet();
    cfgstruct::Bind(*fs, &MutableOptions());
    return fs;
  }();
  return *set;
}

const Options& ProcessOptions() {
  ProcessFlags();
  return MutableOptions();
}

int Exec(cli::Command& root) {
  cli::BlockSignals();
  auto version = std::make_unique<cli::Command>("version", "output the version's build information, if any");
  version->run_e = CmdVersion;
  version->annotations["type"] = "setup";
  root.AddCommand(std::move(version));
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) root.SetUsageName(std::string(exe, static_cast<size_t>(n)));
  cli::GlobalFlags().AddFlagSet(ProcessFlags());
  Cleanup(root);
  const auto& args = cli::ProcessArgs();
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  return root.Execute(rest) ? 1 : 0;
}

Context Ctx(cli::Command& cmd) {
  Context parent;
  {
    std::lock_guard lock(context_mu);
    auto it = Contexts().find(&cmd);
    if (it != Contexts().end()) parent = it->second;
  }
  auto [ctx, cancel] = context::WithCancel(parent);
  // The subscription lives until the first signal; it is kept by the
  // callback's own state and dropped after it fires.
  auto sub = std::make_shared<cli::SignalSubscription>();
  *sub = cli::SubscribeSignalOnce([cancel = cancel](int sig) {
    log::StdPrint(fmt::format("Got a signal from the OS: {}", cli::Quote(cli::SignalName(sig))));
    cancel();
  });
  // Keep the subscription alive for the life of the process (or until fired).
  static std::mutex keep_mu;
  static auto* keep = new std::vector<std::shared_ptr<cli::SignalSubscription>>();
  std::lock_guard lock(keep_mu);
  keep->push_back(std::move(sub));
  return ctx;
}

errs::Error InitMetrics(const Context& ctx, metrics::Registry* registry, std::string instance_id) {
  const Options& o = ProcessOptions();
  // A negative interval is refused like zero: the loop would not sleep.
  if (o.metrics_addr.empty() || o.metrics_interval.count() <= 0) return kProcessError.New("telemetry disabled");
  if (!registry) registry = &metrics::Registry::Default();
  if (instance_id.empty()) instance_id = telemetry::DefaultInstanceID();
  telemetry::ClientOpts opts;
  opts.interval = o.metrics_interval;
  opts.application = o.metrics_app + o.metrics_app_suffix;
  opts.instance = instance_id;
  opts.packet_size = 0;
  opts.registry = registry;
  opts.float_encoding = telemetry::FloatEncoding::kFloat32;
  KUVRA_ASSIGN_OR_RETURN(auto client, telemetry::Client::NewClient(o.metrics_addr, opts));
  metrics::RegisterProcessStats(*registry);
  metrics::RegisterHostStats(*registry);
  registry->Scope("env").Chain("version", [](const metrics::FieldFunc& f) {
    internal::version::Build().Stats([&](std::string_view name, double v) { f(name, v); });
  });
  std::thread([client = std::move(client), ctx] { client.Run(ctx); }).detach();
  return {};
}

Result<std::string> ConfigFileValue(const std::string& path, const std::string& key) {
  if (!FileExists(path)) return std::string();
  KUVRA_ASSIGN_OR_RETURN(auto file, ReadConfigFile(path));
  auto it = file.find(key);
  if (it == file.end() || it->second.IsNull()) return std::string();
  if (!it->second.IsScalar()) return errs::Errorf("invalid value for key {} in {}: not a single value", key, path);
  return it->second.Scalar();
}

}  // namespace kuvra::pkg::process
