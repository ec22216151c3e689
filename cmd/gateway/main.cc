// The gateway program: serves the S3 API in front of the storage network.
//
// Commands: setup (writes the configuration), run (serves S3), version
// (prints the build information, added by the process frame).
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/fpath/fpath.h"
#include "lib/uplink/uplink.h"
#include "pkg/cfgstruct/bind.h"
#include "pkg/cfgstruct/flags.h"
#include "pkg/cfgstruct/prompts.h"
#include "pkg/kuvra/base58.h"
#include "pkg/pb/registry.h"
#include "pkg/process/process.h"
#include "pkg/storage/segments/store.h"
#include "pkg/vemzagw/gateway.h"
#include "pkg/vemzagw/logging.h"
#include "platform/cli/command.h"
#include "platform/cli/signals.h"
#include "platform/env/env.h"
#include "platform/env/executor.h"
#include "platform/env/limits.h"
#include "platform/log/log.h"
#include "platform/s3/connection_limit.h"
#include "platform/s3/main.h"
#include "platform/strings/strings.h"
#include "uplink/config.h"

namespace {

namespace cli = kuvra::platform::cli;
namespace cfgstruct = kuvra::pkg::cfgstruct;
namespace process = kuvra::pkg::process;
namespace vemzagw = kuvra::pkg::vemzagw;
namespace s3 = kuvra::platform::s3;
namespace up = kuvra::lib::uplink;
using kuvra::Context;
using kuvra::Result;

// Marks errors from the interactive prompts; other set-up failures are returned without this
// class.
inline const kuvra::ErrorClass kSetupError{"gateway setup error"};

// The gateway's configuration record.
struct GatewayFlags {
  bool non_interactive = false;
  vemzagw::ServerConfig server;
  vemzagw::VemzaConfig vemza;
  vemzagw::MultipartConfig multipart;
  kuvra::uplink::Config config;

  // Nested records put their name before their keys, as in "vemza.access-key", while the embedded
  // uplink configuration adds no prefix, so its keys read "enc.key" or "rs.max-threshold". These
  // names are also the keys in config.yaml, so renaming one breaks existing files.
  static auto Fields() {
    return std::tuple{
        cfgstruct::Field(&GatewayFlags::non_interactive, "non-interactive", "disable interactive mode", false,
                         cfgstruct::kSetup),
        cfgstruct::Nested(&GatewayFlags::server, "server"),
        cfgstruct::Nested(&GatewayFlags::vemza, "vemza"),
        cfgstruct::Nested(&GatewayFlags::multipart, "multipart"),
        cfgstruct::Embedded(&GatewayFlags::config),
    };
  }

  kuvra::Error Run(const Context& ctx);
  kuvra::Error action(const Context& ctx, s3::CommandContext& cli_ctx);
  Result<std::shared_ptr<s3::Gateway>> NewGateway(const Context& ctx);
  // Also called openProject and rootKey.
  Result<std::shared_ptr<up::Project>> OpenProject(const Context& ctx);
  kuvra::Key RootKey() const { return kuvra::uplink::RootKeyFromPassphrase(config.enc.key); }
};

// The HTTP server's bounds, set at start-up from the descriptor limit.
struct HttpLimits {
  int max_connections = 1024;
  int handler_threads = 0;
} http_limits;

// Set through SetupFlag in main, and read there by DefaultsOption and the Bind calls before the
// command itself runs.
std::string conf_dir;
std::string identity_dir;
// Each command binds its own record, so values parsed for setup do not reach run.
GatewayFlags run_cfg;
GatewayFlags setup_cfg;

// The low 8 bits of a configured cipher number as a cipher suite.
kuvra::CipherSuite SuiteOf(int configured) {
  // The cast wraps instead of failing: 257 becomes 1 and would select EncAESGCM, and -1 becomes
  // 255 and gives EncUnspecified. Range checks therefore have to come earlier, and CmdRun calls
  // Validate before a project is opened.
  switch (static_cast<uint8_t>(configured)) {
    case 0: return kuvra::CipherSuite::EncNull;
    case 1: return kuvra::CipherSuite::EncAESGCM;
    case 2: return kuvra::CipherSuite::EncSecretBox;
    default: return kuvra::CipherSuite::EncUnspecified;
  }
}

// Also called generateKey.
Result<std::string> GenerateKey() {
  uint8_t buf[20];
  if (RAND_bytes(buf, sizeof buf) != 1) return kuvra::Error::New("random source failed");
  return kuvra::Base58Encode(kuvra::io::ConstByteSpan(buf, sizeof buf));
}

// The one Env of the process: the real clock, the executor sized at
// start-up and the operating system's file system, handed down to the
// project and the back end. Made at its first use, after the executor's
// options are set.
const kuvra::env::Env& ProcessEnv() {
  static const kuvra::env::Env env{&kuvra::env::RealClock(), &kuvra::env::DefaultExecutor(),
                                   &kuvra::env::DefaultFileSystem()};
  return env;
}

Result<std::shared_ptr<up::Project>> GatewayFlags::OpenProject(const Context& ctx) {
  up::Config cfg;
  cfg.volatile_fields.env = ProcessEnv();
  cfg.volatile_fields.tls.skip_peer_ca_whitelist = !config.tls.use_peer_ca_whitelist;
  cfg.volatile_fields.tls.peer_ca_whitelist_path = config.tls.peer_ca_whitelist_path;
  cfg.volatile_fields.max_inline_size = config.client.max_inline_size;
  cfg.volatile_fields.max_memory = config.rs.max_buffer_mem;
  auto uplink = up::NewUplink(ctx, &cfg);
  if (!uplink) return uplink.error();
  up::ProjectOptions opts;
  opts.volatile_fields.encryption_key = std::make_shared<const kuvra::Key>(RootKey());
  opts.volatile_fields.encryption = {SuiteOf(config.enc.data_type), static_cast<int32_t>(config.enc.block_size.Int64())};
  opts.volatile_fields.path_cipher = SuiteOf(config.enc.path_type);
  // The Uplink is never closed; the project keeps what it needs of it.
  return (*uplink)->OpenProject(ctx, config.client.satellite_addr, up::APIKey(config.client.api_key), &opts);
}

Result<std::shared_ptr<s3::Gateway>> GatewayFlags::NewGateway(const Context& ctx) {
  auto project = OpenProject(ctx);
  if (!project) return project.error();
  kuvra::EncryptionParameters enc{SuiteOf(config.enc.data_type), static_cast<int32_t>(config.enc.block_size.Int64())};
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  vemzagw::GatewayOptions limits;
  limits.env = ProcessEnv();
  limits.writer_wait = duration_cast<milliseconds>(server.writer_wait);
  limits.multipart_idle = duration_cast<milliseconds>(multipart.idle_limit);
  limits.max_pending_uploads = multipart.max_pending;
  limits.spool_size = multipart.spool_size.Int64();
  limits.spool_dir = multipart.spool_dir;
  limits.listing_cache_size = server.listing_cache_size.Int64();
  // New buckets get the configured share size too (the scheme alone leaves
  // it to a fixed fallback), so that the start-up line tells what runs.
  kuvra::RedundancyScheme redundancy = config.GetRedundancyScheme();
  redundancy.share_size = config.rs.erasure_share_size.Int32();
  auto gw = vemzagw::NewKuvraGateway(*project, RootKey(), SuiteOf(config.enc.path_type), enc, redundancy,
                                     config.client.segment_size, limits);
  return std::shared_ptr<s3::Gateway>(std::move(gw));
}

kuvra::Error GatewayFlags::action(const Context& ctx, s3::CommandContext& cli_ctx) {
  auto gw = NewGateway(ctx);
  if (!gw) return gw.error();
  auto logged = vemzagw::Logging(*gw, kuvra::log::L());
  cli_ctx.http.max_connections = http_limits.max_connections;
  cli_ctx.http.handler_threads = http_limits.handler_threads;
  kuvra::Error err = s3::ServeGateway(cli_ctx, *logged);  // serves until shut down
  // Piece deletions still running in the background get a bounded time.
  kuvra::pkg::storage::segments::WaitForDeletes(std::chrono::seconds(10));
  if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}

// Registers a command whose action leads back to action(), passes the S3 keys on through the
// environment, then starts the framework with a made-up argument list. The registration and both
// setenv calls have to come before s3::Main.
kuvra::Error GatewayFlags::Run(const Context& ctx) {
  // The callback holds its own copy of the configuration, so it does not depend on this object.
  // The lambda is mutable because action is not const.
  GatewayFlags copy = *this;
  auto err = s3::RegisterGatewayCommand(
      {.name = "kuvra",
       .usage = "Kuvra",
       .hide_help_command = true,
       .flags = [] {
         auto f = s3::ServerFlags();
         for (auto& g : s3::GlobalFlags()) f.push_back(g);
         return f;
       }(),
       .action = [copy, ctx](s3::CommandContext& c) mutable { return copy.action(ctx, c); }});
  if (err) return err;
  // The last argument, 1, makes the configured key replace a value already in the environment.
  if (setenv(s3::kAccessKeyEnv, vemza.access_key.c_str(), 1) != 0) return kuvra::errs::FromErrno("setenv", errno);
  if (setenv(s3::kSecretKeyEnv, vemza.secret_key.c_str(), 1) != 0) return kuvra::errs::FromErrno("setenv", errno);
  // The framework stops its server on SIGINT/SIGTERM; it installs no handler
  // of its own.
  static auto subscription = cli::SubscribeSignals([](int) { s3::ShutdownAll(); });
  s3::Main({"kuvra", "gateway", "kuvra", "--address", server.address, "--config-dir", vemza.dir, "--quiet"});
  // Reached only if s3::Main returns. A gateway that was served ends in _Exit inside action, so
  // coming back here counts as a failure.
  return kuvra::Error::New("unexpected vemza exit");
}

// What the allocator refused at start-up (logged by the run command).
std::string allocator_warning;

kuvra::Error CmdRun(cli::Command& cmd, const std::vector<std::string>&) {
  if (auto err = run_cfg.config.Validate()) return err;
  kuvra::pkg::storage::segments::DeleteOptions deletes;
  if (run_cfg.config.client.delete_timeout.count() > 0) deletes.timeout = run_cfg.config.client.delete_timeout;
  kuvra::pkg::storage::segments::ConfigureDeletes(deletes);
  auto hp = cfgstruct::SplitHostPort(run_cfg.server.address);
  if (!hp) return hp.error();
  std::string endpoint = hp->first.empty() ? "127.0.0.1:" + hp->second : run_cfg.server.address;
  std::printf("Starting Kuvra S3-compatible gateway!\n\n");
  std::printf("Endpoint: %s\n", endpoint.c_str());
  std::printf("Access key: %s\n", run_cfg.vemza.access_key.c_str());
  const auto& rs = run_cfg.config.rs;
  std::printf("Redundancy: k/m/o/n = %d/%d/%d/%d, share size %s\n", rs.min_threshold, rs.repair_threshold,
              rs.success_threshold, rs.max_threshold, rs.erasure_share_size.String().c_str());
  std::fflush(stdout);

  Context ctx = process::Ctx(cmd);
  if (auto err = kuvra::env::SetDefaultExecutorOptions({.max_threads = run_cfg.config.rs.max_transfer_threads,
                                                         .admission_wait = run_cfg.config.rs.admission_timeout})) {
    kuvra::log::L().Warn(err.Message());
  }
  // Every S3 connection costs a descriptor: the soft limit goes up to the
  // hard one, and the connections get what the piece transfers, the
  // handlers' spool files, the pending multipart uploads' spool files, the
  // satellite and the debug server leave.
  const int transfer_threads = kuvra::env::DefaultExecutor().MaxThreads();
  http_limits.handler_threads = s3::DefaultHandlerThreads(transfer_threads);
  const int64_t reserved = kuvra::env::DescriptorsNeeded(transfer_threads) + http_limits.handler_threads +
                           std::max(0, run_cfg.multipart.max_pending) + 64;
  const s3::ConnectionBound bound = s3::BoundConnections(s3::RaiseOpenFileLimit(), reserved);
  http_limits.max_connections = bound.connections;
  if (!bound.warning.empty()) kuvra::log::L().Warn(bound.warning);
  kuvra::log::L().Info(fmt::format("S3 connections at most {}, handler threads {}", bound.connections,
                                   http_limits.handler_threads));
  const std::string nofile = kuvra::env::EnsureDescriptorLimit(kuvra::env::DescriptorsNeeded(transfer_threads));
  if (!nofile.empty()) kuvra::log::L().Warn(nofile);
  if (!allocator_warning.empty()) kuvra::log::L().Warn(allocator_warning);
  if (auto err = process::InitMetrics(ctx, nullptr, "")) {
    kuvra::log::L().Error("Failed to initialize telemetry batcher: " + err.Message());
  }
  auto contact_failed = [](const kuvra::Error& cause) {
    return kuvra::Error::New(
        fmt::format("Failed to contact Satellite.\nPerhaps your configuration is invalid?\n{}", cause.Message()));
  };
  auto project = run_cfg.OpenProject(ctx);
  if (!project) return contact_failed(project.error());
  kuvra::BucketListOptions probe;
  probe.direction = kuvra::ListDirection::After;
  auto listed = (*project)->ListBuckets(ctx, &probe);
  if (!listed) return contact_failed(listed.error());
  // The probe's project stays open for the rest of the process.
  static std::shared_ptr<up::Project> keep = *project;
  return run_cfg.Run(ctx);
}

// Asks all the questions before writing anything, so an error or an interrupt at a prompt leaves
// no config.yaml behind. The answers join the generated S3 keys already in overrides.
kuvra::Error interactive(cli::Command& cmd, const std::string& setup_dir,
                         std::map<std::string, std::string> overrides) {
  auto satellite = cfgstruct::PromptForSatelitte(cmd);
  if (!satellite) return kSetupError.Wrap(satellite.error());
  auto api_key = cfgstruct::PromptForAPIKey();
  if (!api_key) return kSetupError.Wrap(api_key.error());
  auto passphrase = cfgstruct::PromptForEncryptionKey();
  if (!passphrase) return kSetupError.Wrap(passphrase.error());
  overrides["satellite-addr"] = *satellite;
  overrides["api-key"] = *api_key;
  overrides["enc.key"] = *passphrase;
  if (auto err = process::SaveConfigWithAllDefaults(cmd.Flags(), setup_dir + "/config.yaml", overrides)) return err;
  std::printf(
      "\nYour S3 Gateway is configured and ready to use!\n\nSome things to try next:\n\n"
      "* Run 'gateway --help' to see the operations that can be performed\n\n"
      "* See README.md in the gateway's source tree for some example commands\n\t\n");
  return {};
}

// Works from the top down by recursion: for /a/b/c with only /a present, it makes /a/b and then
// /a/b/c. A directory that exists ends the recursion and is not touched.
kuvra::Error MakeDirs0700(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  auto parent = std::filesystem::path(dir).parent_path();
  // A bare relative name has an empty parent, and the root is its own parent. Without these two
  // tests the recursion would not end for the root.
  if (!parent.empty() && parent != std::filesystem::path(dir)) {
    if (auto err = MakeDirs0700(parent.string())) return err;
  }
  // EEXIST is let through, so a directory that another process made since the check above is not
  // an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return kuvra::errs::FromErrno("create " + dir, errno);
  }
  return {};
}

kuvra::Error CmdSetup(cli::Command& cmd, const std::vector<std::string>&) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(conf_dir, ec);
  if (ec) return kuvra::errs::FromErrno("absolute path of " + conf_dir, ec.value());
  std::string setup_dir = abs.lexically_normal().string();
  if (setup_dir.size() > 1 && setup_dir.back() == '/') setup_dir.pop_back();
  if (!kuvra::internal::fpath::IsValidSetupDir(setup_dir).valid) {
    return kuvra::Error::New(fmt::format("gateway configuration already exists ({})", setup_dir));
  }
  // Missing directories, the parents included, are made 0700 (the
  // configuration holds keys); one that exists keeps its mode.
  if (auto err = MakeDirs0700(setup_dir)) return err;

  std::map<std::string, std::string> overrides;
  for (const char* key : {"vemza.access-key", "vemza.secret-key"}) {
    auto* flag = cmd.Flags().Lookup(key);
    if (flag && flag->changed) continue;
    auto generated = GenerateKey();
    if (!generated) return generated.error();
    overrides[key] = *generated;
  }
  if (setup_cfg.non_interactive) {
    return process::SaveConfigWithAllDefaults(cmd.Flags(), setup_dir + "/config.yaml", overrides);
  }
  return interactive(cmd, setup_dir, std::move(overrides));
}

// The set of defaults: the command line's --defaults, else the configuration
// file's "defaults" key (setup writes the set it was run with there), else
// the build's own set. An unknown value in the file stops the program.
cfgstruct::BindOpt DefaultsOption(cli::Command& root) {
  cfgstruct::BindOpt from_args = cfgstruct::DefaultsFlag(root);
  // The flags are not parsed until process::Exec, but Bind needs the defaults before that, so the
  // command line is searched early here.
  if (!cfgstruct::FindFlagEarly("defaults").empty()) return from_args;
  std::string path = (std::filesystem::path(cfgstruct::ExpandEnv(conf_dir)) / "config.yaml").string();
  // A file that cannot be read is reported when the options are loaded.
  auto value = process::ConfigFileValue(path, "defaults");
  if (!value || value->empty()) return from_args;
  // Case does not matter in the file, so "Release" works like "release". The error message still
  // shows the value as it was written.
  std::string lower = kuvra::platform::strings::AsciiLower(*value);
  if (lower == "dev") return cfgstruct::UseDevDefaults();
  if (lower == "release") return cfgstruct::UseReleaseDefaults();
  cfgstruct::Stop(fmt::format("unsupported defaults value \"{}\" in {}", *value, path));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the allocator's arenas are bound from the start.
  allocator_warning = kuvra::env::ConfigureAllocator();
  // The early flag lookups below are given no argv, so the arguments are recorded before them.
  cli::SetProcessArgs(argc, argv);
  // A new thread inherits the signal mask of the thread that creates it, so this belongs before
  // any thread is started.
  cli::BlockSignals();
  // Start-up registrations, once and before any other task.
  kuvra::pkg::pb::Init();

  // AddCommand is given the addresses of run and setup; as statics, the commands last until the
  // process exits.
  static cli::Command root("gateway", "The Kuvra client-side S3 gateway");
  static cli::Command run("run", "Run the S3 gateway");
  static cli::Command setup("setup", "Create a gateway config file");
  run.run_e = CmdRun;
  setup.run_e = CmdSetup;
  setup.annotations["type"] = "setup";

  // DefaultsOption and ConfDir below use conf_dir before Exec runs, so this call has to come ahead
  // of both.
  cfgstruct::SetupFlag(kuvra::log::L(), root, &conf_dir, "config-dir",
                       kuvra::internal::fpath::ApplicationDir({"kuvra", "gateway"}),
                       "main directory for gateway configuration");
  cfgstruct::SetupFlag(kuvra::log::L(), root, &identity_dir, "identity-dir",
                       kuvra::internal::fpath::ApplicationDir({"kuvra", "identity", "gateway"}),
                       "main directory for gateway identity credentials");
  auto defaults = DefaultsOption(root);
  root.AddCommand(&run);
  root.AddCommand(&setup);
  // run and setup are bound with the same defaults option, so a setting left alone starts from the
  // same set in both.
  cfgstruct::Bind(run.Flags(), &run_cfg, {defaults, cfgstruct::ConfDir(conf_dir), cfgstruct::IdentityDir(identity_dir)});
  cfgstruct::BindSetup(setup.Flags(), &setup_cfg,
                       {defaults, cfgstruct::ConfDir(conf_dir), cfgstruct::IdentityDir(identity_dir)});
  return process::Exec(root);
}
