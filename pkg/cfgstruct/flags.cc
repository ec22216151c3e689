/*
 * Makes the options that steer binding and finds option values in the raw arguments before the
 * command line is parsed. Binding writes the defaults into the record at once, so the directories
 * and the default set must be known by then. DefaultsFlag and SetupFlag therefore scan early and
 * also register the option they look for.
 */
#include "pkg/cfgstruct/flags.h"

#include <fmt/format.h>

#include "internal/fpath/fpath.h"
#include "internal/version/version.h"
#include "platform/strings/strings.h"

namespace kuvra::pkg::cfgstruct {
namespace {

// The path is expanded and cleaned here, once; the closure holds its own copies, since it runs
// later, when the binding options are applied.
BindOpt DirVars(std::string_view path, std::initializer_list<const char*> names) {
  std::string dir = internal::fpath::Clean(ExpandEnv(path));
  std::vector<std::string> keys(names.begin(), names.end());
  return BindOpt{std::nullopt, [dir, keys](VarMap& vars) {
                   for (const auto& k : keys) vars[k] = dir;
                 }};
}

}  // namespace

BindOpt ConfDir(std::string_view path) { return DirVars(path, {"CONFDIR", "CONFNAME"}); }
BindOpt IdentityDir(std::string_view path) { return DirVars(path, {"IDENTITYDIR"}); }
BindOpt UseDevDefaults() { return BindOpt{true, nullptr}; }
BindOpt UseReleaseDefaults() { return BindOpt{false, nullptr}; }

std::string FindFlagEarlyIn(const std::vector<std::string>& args, std::string_view key) {
  const std::string with_eq = fmt::format("--{}=", key);
  const std::string exact = fmt::format("--{}", key);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.rfind(with_eq, 0) == 0) return a.substr(with_eq.size());
    // As the last argument a bare key has no value, and the scan falls through to "".
    if (a == exact && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

std::string FindFlagEarly(std::string_view key) { return FindFlagEarlyIn(cli::ProcessArgs(), key); }

BindOpt DefaultsFlag(cli::Command& cmd) {
  // Never freed, because registered options keep pointing to it.
  static std::string* storage = new std::string();
  const std::string build_default = internal::version::Build().release ? "release" : "dev";
  cmd.PersistentFlags().StringVar(storage, "defaults", build_default,
                                  "determines which set of configuration defaults to use. can either be 'dev' or 'release'");
  std::string early = FindFlagEarly("defaults");
  std::string lower = platform::strings::AsciiLower(early);
  // An absent option and an empty value both select the build's own set.
  if (lower.empty()) lower = build_default;
  if (lower == "dev") return UseDevDefaults();
  if (lower == "release") return UseReleaseDefaults();
  Stop(fmt::format("unsupported defaults value {}", cli::Quote(early)));
}

void SetupFlag(const log::Logger& logger, cli::Command& cmd, std::string* value, std::string key,
               std::string def, std::string help) {
  std::string found = FindFlagEarly(key);
  if (found.empty()) found = std::move(def);
  // The early value becomes the option's default, so *value holds it before parsing.
  cmd.PersistentFlags().StringVar(value, key, found, std::move(help));
  if (auto err = cmd.PersistentFlags().SetAnnotation(key, "setup", {"true"})) {
    logger.Error(fmt::format("Failed to set 'setup' annotation for '{}'", key));
  }
}

}  // namespace kuvra::pkg::cfgstruct
