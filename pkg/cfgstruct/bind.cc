/*
 * Helpers that turn struct field names into flag keys, expand variables in strings and annotate
 * flags. ExpandVars and ExpandEnv differ only in the lookup they hand to Expand, which finds each
 * name through ShellName. ApplyOpts folds the bind options into a dev setting and a variable map
 * of the kind ExpandVars reads. A flag that cannot be annotated ends the process through Stop.
 */
#include "pkg/cfgstruct/bind.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/version/version.h"
#include "platform/strings/strings.h"

namespace kuvra::pkg::cfgstruct {
namespace {

using platform::strings::AsciiToLower;
using platform::strings::IsAsciiLower;
using platform::strings::IsAsciiUpper;

bool IsAlphaNum(char c) { return c == '_' || IsAsciiUpper(c) || IsAsciiLower(c) || (c >= '0' && c <= '9'); }
bool IsShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

// The variable name at the start of s (after a "$") and how many bytes it
// takes; an empty name with width > 0 is malformed syntax.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty; Expand calls this only when a character follows
  // the "$".
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); i++) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // No closing brace: just the "{" is consumed, so "${abc" expands to "abc".
    return {{}, 1};
  }
  // Special names are one character long: "$12" is the variable "1" followed by a literal "2".
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlphaNum(s[i])) i++;
  return {s.substr(0, i), i};
}

}  // namespace

void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
  // flushed first.
  std::fflush(stderr);
  std::_Exit(2);
}

std::string SnakeCase(std::string_view name) {
  std::string out;
  if (name.size() < 2) {
    for (char c : name) out += AsciiToLower(c);
    return out;
  }
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    out += AsciiToLower(c);
    // A word ends where a lower-case letter meets an upper-case one, or before the last capital of
    // a run that a lower-case letter follows: "APIKey" gets its underscore after the "I" and
    // becomes "api_key".
    if (IsAsciiLower(c) && i + 1 < name.size() && IsAsciiUpper(name[i + 1])) {
      out += '_';
    } else if (IsAsciiUpper(c) && i + 2 < name.size() && IsAsciiUpper(name[i + 1]) && IsAsciiLower(name[i + 2])) {
      out += '_';
    }
  }
  return out;
}

std::string KeyName(std::string_view field_name) {
  std::string s = SnakeCase(field_name);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

// i marks the start of literal text not yet copied, j the scan position. For "a$b.c" with b set to
// X, "a" is copied, then X, and i moves to the "." so that ".c" follows at the end. Mapped values
// are not scanned again, so a "$" inside one stays.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& mapping) {
  std::string out;
  size_t i = 0;
  for (size_t j = 0; j < s.size(); j++) {
    // A "$" at the very end is plain text.
    if (s[j] == '$' && j + 1 < s.size()) {
      out.append(s.substr(i, j - i));
      auto [name, w] = ShellName(s.substr(j + 1));
      if (name.empty() && w > 0) {
        // Malformed: the characters are dropped.
      } else if (name.empty()) {
        // No name and no width, as in "$/": the "$" is kept.
        out += s[j];
      } else {
        out += mapping(name);
      }
      j += w;
      i = j + 1;
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

std::string ExpandVars(std::string_view s, const VarMap& vars) {
  return Expand(s, [&](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

std::string ExpandEnv(std::string_view s) {
  return Expand(s, [](std::string_view name) {
    // getenv needs a terminated string, which a view into s is not, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
}

namespace detail {

std::string ListPrefix(std::string_view key, size_t j, size_t len) {
  // The width comes from the list length, so keys sort in index order as text: with len 12, index
  // 3 gives "key.03.".
  size_t width = std::to_string(len).size();
  std::string num = std::to_string(j);
  std::string zeros = num.size() < width ? std::string(width - num.size(), '0') : "";
  return fmt::format("{}.{}{}.", key, zeros, num);
}

}  // namespace detail

void Binder::Annotate(const std::string& key, bool setup_only, bool user) {
  auto set = [&](const char* annotation) {
    if (auto err = flags_.SetAnnotation(key, annotation, {"true"})) {
      Stop(fmt::format("unable to set {} annotation for {}: {}", annotation, key, err.Message()));
    }
  };
  if (setup_only) set("setup");
  if (user) set("user");
}

std::pair<bool, VarMap> ApplyOpts(const std::vector<BindOpt>& opts) {
  bool is_dev = !internal::version::Build().release;
  VarMap vars;
  // Options apply in order on one shared map, so a later one can replace an earlier variable or
  // dev setting. Without an is_dev option, any build that is not a release counts as dev.
  for (const auto& o : opts) {
    if (o.varfn) o.varfn(vars);
    if (o.is_dev) is_dev = *o.is_dev;
  }
  return {is_dev, std::move(vars)};
}

}  // namespace kuvra::pkg::cfgstruct
