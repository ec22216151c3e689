// The interactive prompts of the setup command and address completion.
//
// The prompts write to standard output and read standard input (the
// passphrase from the terminal with echo off). Their errors are plain
// errors without a class. Not safe for concurrent use (they own the
// standard streams while they run).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::cfgstruct {

namespace cli = platform::cli;

// The satellite addresses offered by the satellite prompt (those set at
// build time, at most three).
const std::vector<std::string>& KnownSatellites();

// Lists the known satellites and reads a choice or an address; the answer
// is completed with the port of cmd's current "satellite-addr" value.
Result<std::string> PromptForSatelitte(cli::Command& cmd);
// Reads the API key; "API key cannot be empty" for an empty answer.
Result<std::string> PromptForAPIKey();
// Reads the passphrase twice without echo; "encryption passphrases doesn't
// match" when they differ; a failing terminal read is returned. While echo
// is off, a SIGINT or SIGTERM that ends the process (see
// cli::SubscribeSignalExit) puts the terminal's settings back first.
Result<std::string> PromptForEncryptionKey();

// The same prompts on explicit descriptors (in, out) and satellite list.
Result<std::string> PromptForSatelliteOn(int in, int out, const std::vector<std::string>& satellites,
                                         const std::string& default_addr);
Result<std::string> PromptForAPIKeyOn(int in, int out);
Result<std::string> PromptForEncryptionKeyOn(int in, int out);

// Completes addr with the host and port of default_addr: "host" gets the
// default port, ":port" the default host, "" the default address.
// Also called applyDefaultHostAndPortToAddr.
Result<std::string> ApplyDefaultHostAndPortToAddr(std::string_view addr, std::string_view default_addr);

// Splits "host:port" or "[host]:port"; errors name the address.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);
// "host:port", with the host in brackets when it holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kuvra::pkg::cfgstruct
