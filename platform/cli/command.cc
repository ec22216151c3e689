/*
 * Resolves a command line against a tree of commands and runs the one it names. Execute lets Find
 * walk down the children and collect the remaining arguments in rest, merges inherited and global
 * options into the chosen command, and parses rest with them. It then prints help, reports an
 * unknown command or calls the handler. Parse and handler errors go to stderr with the usage text
 * and are also returned, while help goes to stdout.
 */
#include "platform/cli/command.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace kuvra::platform::cli {
namespace {

// The option named name as the command will see it once merged.
Flag* LookupVisible(Command* cmd, std::string_view name) {
  // Find needs this before MergeFlags has run. The order matches the merge: the command's own
  // options, persistent ones from here up to the root, then the global set.
  if (Flag* f = cmd->Flags().Lookup(name)) return f;
  for (Command* c = cmd; c; c = c->Parent()) {
    if (Flag* f = c->PersistentFlags().Lookup(name)) return f;
  }
  return GlobalFlags().Lookup(name);
}

void PrintError(Command& cmd, const errs::Error& err) {
  std::string text = "Error: " + err.Message() + "\n" + cmd.UsageString() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

// Recurses up to the root, so a child "b" under a root "a" gives "a b". usage_name_ has an effect
// only on the root.
std::string Command::CommandPath() const {
  if (!parent_) return usage_name_.empty() ? Name() : usage_name_;
  return parent_->CommandPath() + " " + Name();
}

// Keeps a bare pointer, so the caller must keep child alive as long as the tree uses it. The
// unique_ptr overload stores the ownership in owned_ instead.
Command* Command::AddCommand(Command* child) {
  child->parent_ = this;
  children_.push_back(child);
  return child;
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  Command* c = AddCommand(child.get());
  owned_.push_back(std::move(child));
  return c;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

// The first option of a name wins, so a nearer command shadows its ancestors and the global set.
// Names already present are skipped, so calling this from Execute and again from UsageString adds
// no duplicates. "help" comes last and gives way to an existing option of that name, which then
// leaves help_ unbound.
void Command::MergeFlags() {
  auto add = [&](const FlagSet& set, bool inherited) {
    set.VisitAll([&](Flag& f) {
      if (flags_.Lookup(f.name)) return;
      flags_.AddFlag(set.LookupShared(f.name));
      if (inherited) inherited_.push_back(f.name);
    });
  };
  add(persistent_, false);
  for (Command* c = parent_; c; c = c->parent_) add(c->persistent_, true);
  add(GlobalFlags(), true);
  if (!flags_.Lookup("help")) flags_.BoolVar(&help_, "help", false, "help for " + Name());
}

Command* Command::Find(const std::vector<std::string>& args, std::vector<std::string>& rest) {
  Command* cmd = this;
  bool descend = true;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" itself stays in rest, so that Parse sees it too.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos) {
        Flag* f = LookupVisible(cmd, std::string_view(a).substr(2));
        // Takes the option's value along, so it is not mistaken for a subcommand: in "--dir
        // build", build goes to rest even if a child has that name. A missing value is left for
        // Parse to deal with.
        if (f && !f->value->IsBoolFlag() && i + 1 < args.size()) rest.push_back(args[++i]);
      }
      continue;
    }
    if (descend) {
      auto it = std::find_if(cmd->children_.begin(), cmd->children_.end(),
                             [&](Command* c) { return c->Name() == a; });
      if (it != cmd->children_.end()) {
        cmd = *it;
        continue;
      }
    }
    // The first plain argument that names no child ends the descent; later ones are positional
    // even if they match a child.
    descend = false;
    rest.push_back(a);
  }
  return cmd;
}

errs::Error Command::Execute(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  Command* cmd = Find(args, rest);
  bool help_cmd = false;
  // "help [command...]" names the command whose help is wanted.
  if (cmd == this && !rest.empty() && rest[0] == "help" && !children_.empty()) {
    // Find leaves "help" in rest only when no child has that name. The search then restarts here,
    // so "help a b" looks for a, then for b below it.
    std::vector<std::string> sub(rest.begin() + 1, rest.end());
    rest.clear();
    cmd = Find(sub, rest);
    help_cmd = true;
  }
  cmd->MergeFlags();
  if (auto err = cmd->flags_.Parse(rest)) {
    PrintError(*cmd, err);
    return err;
  }
  const auto& positional = cmd->flags_.Args();
  if (help_cmd || cmd->help_) {
    std::string text = cmd->HelpString();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  if (!cmd->Runnable()) {
    // Find matched no child for these arguments, so the first is reported as the unknown name.
    // With no arguments or no children, help is printed and the call succeeds.
    if (!positional.empty() && !cmd->children_.empty()) {
      auto err = errs::Errorf("unknown command {} for {}", Quote(positional[0]), Quote(cmd->CommandPath()));
      PrintError(*cmd, err);
      return err;
    }
    std::string text = cmd->HelpString();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  errs::Error err;
  if (cmd->run_e) {
    err = cmd->run_e(*cmd, positional);
  } else {
    cmd->run(*cmd, positional);
  }
  if (err) PrintError(*cmd, err);
  return err;
}

std::string Command::UsageString() {
  MergeFlags();
  std::string out = "Usage:\n";
  if (Runnable()) out += "  " + CommandPath() + " [flags]\n";
  if (!children_.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!children_.empty()) {
    out += "\nAvailable Commands:\n";
    std::vector<std::pair<std::string, std::string>> list;
    if (!parent_) list.emplace_back("help", "Help about any command");
    for (Command* c : children_) list.emplace_back(c->Name(), c->short_text);
    std::sort(list.begin(), list.end());
    // "help" is padded with 7 spaces to reach 11 columns; the + 1 below keeps a space after longer
    // names.
    size_t width = 11;
    for (auto& [n, s] : list) width = std::max(width, n.size() + 1);
    for (auto& [n, s] : list) out += "  " + n + std::string(width - n.size(), ' ') + s + "\n";
  }
  FlagSet local, global;
  // inherited_ holds the names MergeFlags took from ancestors or the global set, which decides the
  // section each option is listed in.
  flags_.VisitAll([&](Flag& f) {
    bool inherited = std::find(inherited_.begin(), inherited_.end(), f.name) != inherited_.end();
    (inherited ? global : local).AddFlag(flags_.LookupShared(f.name));
  });
  if (local.HasFlags()) out += "\nFlags:\n" + local.FlagUsages();
  if (global.HasFlags()) out += "\nGlobal Flags:\n" + global.FlagUsages();
  if (!children_.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath());
  }
  return out;
}

std::string Command::HelpString() {
  const std::string& text = long_text.empty() ? short_text : long_text;
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  return out + UsageString();
}

}  // namespace kuvra::platform::cli
