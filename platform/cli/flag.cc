/*
 * Binds named options to variables owned by the caller and fills them from text. Registration
 * writes the default into the variable, wraps its pointer in a typed value object and stores a
 * shared record under the option's name; parsing looks the record up, hands the text to that
 * object and marks the record changed. The process-wide option set and the raw process arguments
 * also live here; of these two, only the arguments are behind a lock.
 */
#include "platform/cli/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace kuvra::platform::cli {
namespace {

[[noreturn]] void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// Adapts one variable of type T to Value. The pointer is borrowed, so the variable must outlive
// the option. The if constexpr chains pick the parser and the text form for T at compile time.
template <typename T>
class TypedValue final : public Value {
 public:
  explicit TypedValue(T* p) : p_(p) {}
  errs::Error Set(std::string_view text) override {
    if constexpr (std::is_same_v<T, bool>) {
      KUVRA_ASSIGN_OR_RETURN(*p_, ParseBool(text));
    } else if constexpr (std::is_same_v<T, std::string>) {
      p_->assign(text);
    } else if constexpr (std::is_same_v<T, Duration>) {
      KUVRA_ASSIGN_OR_RETURN(*p_, ParseDuration(text));
    } else if constexpr (std::is_same_v<T, double>) {
      KUVRA_ASSIGN_OR_RETURN(*p_, ParseFloat(text));
    } else if constexpr (std::is_signed_v<T>) {
      // std::is_signed_v holds for double as well, so this branch has to come after the one for
      // double. The limits of T are passed as the accepted range, so that the cast to T keeps the
      // value.
      KUVRA_ASSIGN_OR_RETURN(int64_t v, ParseInt(text, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max()));
      *p_ = static_cast<T>(v);
    } else {
      KUVRA_ASSIGN_OR_RETURN(uint64_t v, ParseUint(text, std::numeric_limits<T>::max()));
      *p_ = static_cast<T>(v);
    }
    return {};
  }
  std::string String() const override {
    if constexpr (std::is_same_v<T, bool>) return *p_ ? "true" : "false";
    else if constexpr (std::is_same_v<T, std::string>) return *p_;
    else if constexpr (std::is_same_v<T, Duration>) return FormatDuration(*p_);
    else if constexpr (std::is_same_v<T, double>) return FormatFloat(*p_);
    else return std::to_string(*p_);
  }
  std::string Type() const override {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, Duration>) return "duration";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, int>) return "int";
    else if constexpr (std::is_same_v<T, int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, unsigned>) return "uint";
    else return "uint64";
  }
  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }

 private:
  T* p_;
};

// The default has to be in *p before Var runs, because Var gets the default's text by reading the
// value back: a duration of 20s becomes def_value "20s".
template <typename T>
void Register(FlagSet& fs, T* p, std::string name, T def, std::string usage) {
  *p = std::move(def);
  fs.Var(std::make_unique<TypedValue<T>>(p), std::move(name), std::move(usage));
}

// Tells whether a usage line can drop its default part. It goes by the text alone, whatever the
// option's type: "" and "0s" are dropped, "3" is shown.
bool IsZeroDefault(const Flag& f) {
  const std::string& d = f.def_value;
  return d.empty() || d == "0" || d == "false" || d == "0s" || d == "[]";
}

}  // namespace

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) { Register(*this, p, std::move(name), def, std::move(usage)); }
void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) { Register(*this, p, std::move(name), def, std::move(usage)); }
void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) { Register(*this, p, std::move(name), def, std::move(usage)); }
void FlagSet::UintVar(unsigned* p, std::string name, unsigned def, std::string usage) { Register(*this, p, std::move(name), def, std::move(usage)); }
void FlagSet::Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage) { Register(*this, p, std::move(name), def, std::move(usage)); }
void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) { Register(*this, p, std::move(name), def, std::move(usage)); }
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) { Register(*this, p, std::move(name), std::move(def), std::move(usage)); }
void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) { Register(*this, p, std::move(name), def, std::move(usage)); }

void FlagSet::Var(std::unique_ptr<Value> v, std::string name, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->def_value = v->String();
  f->value = std::move(v);
  f->name = std::move(name);
  f->usage = std::move(usage);
  if (flags_.contains(f->name)) Stop(fmt::format("flag redefined: {}", f->name));
  flags_.emplace(f->name, std::move(f));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Flag> FlagSet::LookupShared(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second;
}

errs::Error FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (!f) return errs::Errorf("no such flag -{}", name);
  if (auto err = f->value->Set(text)) return err;
  f->changed = true;
  return {};
}

errs::Error FlagSet::SetAnnotation(std::string_view name, std::string key, std::vector<std::string> values) {
  Flag* f = Lookup(name);
  if (!f) return errs::Errorf("no such flag -{}", name);
  f->annotations[std::move(key)] = std::move(values);
  return {};
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& [name, f] : other.flags_) AddFlag(f);
}

// A name already present wins, so the order of merging sets the precedence: a command's own option
// hides an inherited one of the same name if its own was added first.
void FlagSet::AddFlag(std::shared_ptr<Flag> f) {
  if (!flags_.contains(f->name)) flags_.emplace(f->name, std::move(f));
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (const auto& [name, f] : flags_) fn(*f);
}

// Stops at the first error; options read before it keep their new values and marks. Only args_ is
// emptied at the start, so values from an earlier call stay too.
errs::Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty argument are positional. Options may follow positional arguments: a
    // --count 1 b sets count to 1 and leaves a and b.
    if (a.size() < 2 || a[0] != '-') {
      args_.push_back(a);
      continue;
    }
    std::string name, text;
    bool has_text = false;
    if (a[1] != '-') {
      // Short forms: only -h, for help.
      if (a == "-h" && Lookup("help")) {
        name = "help";
      } else {
        return errs::Errorf("unknown shorthand flag: {} in {}", Quote(a.substr(1, 1)), a);
      }
    } else {
      std::string_view body = std::string_view(a).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') return errs::Errorf("bad flag syntax: {}", a);
      // Only the first = splits, so --name=a=b gives the text a=b. With --name= the text is empty
      // but has_text is set, which keeps the next argument from being taken as the value.
      auto eq = body.find('=');
      name = std::string(body.substr(0, eq));
      if (eq != std::string_view::npos) {
        text = std::string(body.substr(eq + 1));
        has_text = true;
      }
    }
    Flag* f = Lookup(name);
    if (!f) return errs::Errorf("unknown flag: --{}", name);
    if (!has_text) {
      if (f->value->IsBoolFlag()) {
        text = "true";
      } else if (i + 1 < args.size()) {
        // Taken as it stands, even with a leading dash; advancing i keeps the loop from reading it
        // again as an option.
        text = args[++i];
      } else {
        return errs::Errorf("flag needs an argument: --{}", name);
      }
    }
    if (auto err = f->value->Set(text)) {
      return errs::Errorf("invalid argument {} for \"--{}\" flag: {}", Quote(text), name, err.Message());
    }
    f->changed = true;
  }
  return {};
}

std::string FlagSet::FlagUsages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& [name, f] : flags_) {
    std::string left = (name == "help" ? "  -h, --" : "      --") + name;
    std::string type = f->value->Type();
    if (!f->value->IsBoolFlag()) left += " " + type;
    std::string right = f->usage;
    if (!IsZeroDefault(*f)) {
      right += type == "string" ? fmt::format(" (default {})", Quote(f->def_value))
                                : fmt::format(" (default {})", f->def_value);
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) {
    // A second pass, since the padding depends on the longest left part, which itself gets 3
    // blanks.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

// Made on first use, so registration from static initializers works, and never deleted, so it
// still exists while the process exits.
FlagSet& GlobalFlags() {
  static FlagSet* set = new FlagSet();
  return *set;
}

namespace {
std::mutex args_mu;
std::vector<std::string>* process_args = nullptr;
}  // namespace

// Copies the strings. It deletes the vector that an earlier ProcessArgs call returned by
// reference, so call it before such a reference is held.
void SetProcessArgs(int argc, const char* const* argv) {
  std::lock_guard lock(args_mu);
  auto* v = new std::vector<std::string>(argv, argv + argc);
  delete process_args;
  process_args = v;
}

const std::vector<std::string>& ProcessArgs() {
  std::lock_guard lock(args_mu);
  if (!process_args) {
    process_args = new std::vector<std::string>();
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    // A zero byte ends each argument: for app and run (8 bytes) the loop cuts at 3 and 7 and stops
    // at 8. Two zero bytes in a row give an empty argument; an unreadable file gives an empty
    // list, which is then kept.
    while (start < all.size()) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      process_args->push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  return *process_args;
}

}  // namespace kuvra::platform::cli
