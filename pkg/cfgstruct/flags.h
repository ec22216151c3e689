// The options that must be known before the command line is parsed (the
// configuration and identity directories, the choice of default set) and
// the binding options made from them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/cfgstruct/bind.h"
#include "platform/cli/command.h"
#include "platform/log/log.h"

namespace kuvra::pkg::cfgstruct {

// Sets "CONFDIR" and "CONFNAME" to path, with the process environment's
// variables expanded in it and the path cleaned.
BindOpt ConfDir(std::string_view path);
// Sets "IDENTITYDIR" the same way.
BindOpt IdentityDir(std::string_view path);
// Choose the development / release default set.
BindOpt UseDevDefaults();
BindOpt UseReleaseDefaults();

// The value of "--key=v" or "--key v" in the raw process arguments
// (cli::ProcessArgs), scanned from the first; "" when not found. A "--key"
// that is the last argument does not count.
std::string FindFlagEarly(std::string_view key);
std::string FindFlagEarlyIn(const std::vector<std::string>& args, std::string_view key);

// Registers the persistent option "defaults" on cmd and returns the binding
// option of the default set that the raw arguments choose ("dev" or
// "release", any case). Another value stops the program with
// "unsupported defaults value \"<value>\"".
BindOpt DefaultsFlag(cli::Command& cmd);

// Registers a persistent text option key on cmd, storing into *value, whose
// default is the value found early on the command line, else def; the
// option gets the annotation "setup".
void SetupFlag(const log::Logger& logger, cli::Command& cmd, std::string* value, std::string key,
               std::string def, std::string help);

}  // namespace kuvra::pkg::cfgstruct
