// The command tree: a root command with subcommands, each with its own
// options, persistent options that its subcommands inherit, annotations and a
// handler. Execute finds the command named by the arguments, merges its
// inherited and the process-wide options into its set, parses the options
// and calls the handler; errors of the library itself (unknown command or
// option, bad value) and errors that a handler returns are printed as
// "Error: <text>" followed by the command's usage on standard error.
//
// Commands are built and run by one thread at program start; not safe for
// concurrent use. A command does not own subcommands added by pointer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli/flag.h"
#include "platform/errs/result.h"

namespace kuvra::platform::cli {

class Command {
 public:
  using Handler = std::function<errs::Error(Command&, const std::vector<std::string>&)>;
  using PlainHandler = std::function<void(Command&, const std::vector<std::string>&)>;

  Command() = default;
  Command(std::string use, std::string short_text) : use(std::move(use)), short_text(std::move(short_text)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;         // "run"; its first word is the command's name
  std::string short_text;  // one line shown in the list of commands
  std::string long_text;   // shown by help, else short_text
  Handler run_e;           // handler that returns an error
  PlainHandler run;        // handler without an error result
  std::map<std::string, std::string> annotations;

  std::string Name() const;
  // The names from the root down, joined by blanks ("gateway run").
  std::string CommandPath() const;
  // The name shown as the root in usage texts (default: the root's name).
  void SetUsageName(std::string name) { usage_name_ = std::move(name); }

  Command* AddCommand(Command* child);                    // not owned
  Command* AddCommand(std::unique_ptr<Command> child);    // owned
  const std::vector<Command*>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command* Root();

  // The command's own options; after Execute (or MergeFlags) it also holds
  // the inherited persistent options, the process-wide ones and "help".
  FlagSet& Flags() { return flags_; }
  // Options of this command that every subcommand inherits.
  FlagSet& PersistentFlags() { return persistent_; }
  // Adds own persistent, inherited persistent, process-wide and help options
  // to Flags(); idempotent.
  void MergeFlags();

  bool Runnable() const { return static_cast<bool>(run_e) || static_cast<bool>(run); }

  // Runs the tree (on the root) with args (program name excluded). Returns
  // the error that ended the run (already printed), or no error.
  errs::Error Execute(const std::vector<std::string>& args);

  std::string UsageString();
  std::string HelpString();

 private:
  Command* Find(const std::vector<std::string>& args, std::vector<std::string>& rest);

  std::string usage_name_;
  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  std::vector<std::unique_ptr<Command>> owned_;
  FlagSet flags_;
  FlagSet persistent_;
  bool help_ = false;
  std::vector<std::string> inherited_;  // names merged in from elsewhere
};

}  // namespace kuvra::platform::cli
