// Package cfgstruct turns configuration records into command-line options.
//
// A configuration record is a plain struct that lists its fields once, in a
// member template Visit, through KUVRA_FIELD / KUVRA_EMBED; the macro keeps
// the field's own name, from which the option key is derived:
//
//   struct ClientConfig {
//     std::string APIKey;
//     memory::Size MaxInlineSize;
//     template <class V> void Visit(V& v) {
//       KUVRA_FIELD(v, APIKey, R"(help:"the api key to use" noprefix:"true")");
//       KUVRA_FIELD(v, MaxInlineSize, R"(help:"max inline size" default:"4KiB")");
//     }
//   };
//
// Tags are written like struct tags: key:"text" pairs separated by blanks.
// Keys: help, default, devDefault + releaseDefault (a pair, never with
// default), and the flags setup, user, noprefix, internal (each counts only
// when its text is exactly "true").
//
// Binding registers one option per leaf field with the field as its
// storage: whatever later sets the option writes the record. Leaf types:
// bool, int, int64_t, unsigned, uint64_t, double, std::string,
// cli::Duration (std::chrono::nanoseconds), and value types with
// Set(text) -> Error, String() and Type() (memory::Size). Nested records
// add "<name>." to the key, embedded ones add nothing, std::vector / std::array
// of records bind each element under "<key>.<j>." with j zero-padded.
//
// A member named after its own type is declared with the elaborated or
// qualified type (`struct Extensions Extensions;`, `uplink::Config Config;`).
//
// Faults of a record (bad tags, unreadable defaults, unsupported field types)
// are programming errors: the program stops at start-up with a message on
// standard error. Binding runs once at start-up from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/flag.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::cfgstruct {

namespace cli = platform::cli;

// Variable name to text, for the "$NAME" references in string defaults.
using VarMap = std::map<std::string, std::string, std::less<>>;

// One binding option: either picks the default set (is_dev) or adds
// variables (varfn), or both.
struct BindOpt {
  std::optional<bool> is_dev;
  std::function<void(VarMap&)> varfn;
};

// The tag text of one field, parsed.
class Tags {
 public:
  Tags() = default;
  Tags(const char* text);  // NOLINT: stops the program on malformed text
  // The tag's text, or nullopt when the tag is absent (present-but-empty is "").
  std::optional<std::string> Lookup(std::string_view key) const;
  // Whether the tag's text is exactly "true".
  bool Flag(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> tags_;
};

// Stops the program with msg (a configuration or start-up fault).
[[noreturn]] void Stop(const std::string& msg);

// Field name to key name: snake case with "_" turned into "-"
// (APIKey -> api-key, RevocationDBURL -> revocation-dburl).
std::string SnakeCase(std::string_view name);
std::string KeyName(std::string_view field_name);

// Replaces "$NAME" and "${NAME}" by mapping(NAME), shell style.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& mapping);
// Expands against the variable map; unknown names give "".
std::string ExpandVars(std::string_view s, const VarMap& vars);
// Expands against the process environment.
std::string ExpandEnv(std::string_view s);

// The default text of a field under the chosen set; stops the program on a
// forbidden tag combination (see the table in bind.cc).
std::string GetDefault(const Tags& tags, std::string_view key, bool is_dev);

// Whether T is a configuration record (has a member template Visit).
struct RecordProbe {
  template <typename F, typename... A>
  void Field(const char*, F&, A&&...) {}
  template <typename F, typename... A>
  void Embedded(const char*, F&, A&&...) {}
};
template <typename T>
concept Record = requires(T& t, RecordProbe& p) { t.Visit(p); };

// Whether T is a value type with its own text form.
template <typename T>
concept TextValue = requires(T& t, const T& c, std::string_view s) {
  t.Set(s);
  { c.String() } -> std::convertible_to<std::string>;
  { c.Type() } -> std::convertible_to<std::string>;
};

namespace detail {

template <typename T>
struct IsRecordList : std::false_type {};
template <typename T>
struct IsRecordList<std::vector<T>> : std::bool_constant<Record<T>> {};
template <typename T, size_t N>
struct IsRecordList<std::array<T, N>> : std::bool_constant<Record<T>> {};

// Adapts a TextValue field to the option library. Set leaves the field
// unchanged when the text does not read.
template <typename T>
class FieldValue final : public cli::Value {
 public:
  explicit FieldValue(T* p) : p_(p) {}
  errs::Error Set(std::string_view text) override {
    T tmp = *p_;
    errs::Error err = ToError(tmp.Set(text));
    if (err) return err;
    *p_ = std::move(tmp);
    return {};
  }
  std::string String() const override { return p_->String(); }
  std::string Type() const override { return p_->Type(); }

 private:
  template <typename R>
  static errs::Error ToError(R r) {
    if constexpr (std::is_same_v<R, errs::Error>) return r;
    else return r.err();
  }
  T* p_;
};

std::string TypeName(const std::type_info& ti);
std::string ListPrefix(std::string_view key, size_t j, size_t len);

}  // namespace detail

// The visitor that binds a record. Use Bind / BindSetup instead of making one.
class Binder {
 public:
  Binder(cli::FlagSet& flags, bool setup_command, bool is_dev, VarMap vars)
      : flags_(flags), setup_command_(setup_command), is_dev_(is_dev), vars_(std::move(vars)) {}

  template <typename T>
  void Field(const char* name, T& field, const Tags& tags) {
    std::string key = tags.Flag("noprefix") ? KeyName(name) : prefix_ + KeyName(name);
    if (tags.Flag("internal")) return;
    bool setup_only = under_setup_ || tags.Flag("setup");
    if (setup_only && !setup_command_) return;
    if constexpr (Record<T>) {
      Nested(key + ".", setup_only, field);
    } else if constexpr (detail::IsRecordList<T>::value) {
      for (size_t j = 0; j < field.size(); j++) Nested(detail::ListPrefix(key, j, field.size()), setup_only, field[j]);
    } else {
      Leaf(key, field, tags);
      Annotate(key, setup_only, tags);
    }
  }

  template <typename T>
  void Embedded(const char* name, T& field, const Tags& tags) {
    static_assert(Record<T>, "KUVRA_EMBED takes a configuration record");
    (void)name;
    if (tags.Flag("internal")) return;
    bool setup_only = under_setup_ || tags.Flag("setup");
    if (setup_only && !setup_command_) return;
    Nested(prefix_, setup_only, field);
  }

 private:
  template <typename T>
  void Nested(std::string prefix, bool setup_only, T& rec) {
    std::string saved_prefix = std::exchange(prefix_, std::move(prefix));
    bool saved_setup = std::exchange(under_setup_, setup_only);
    rec.Visit(*this);
    prefix_ = std::move(saved_prefix);
    under_setup_ = saved_setup;
  }

  template <typename T>
  void Leaf(const std::string& key, T& field, const Tags& tags) {
    std::string help = tags.Lookup("help").value_or("");
    std::string def = GetDefault(tags, key, is_dev_);
    auto bad_default = [&] { Stop("invalid default value for " + key + ": " + cli::Quote(def)); };
    if constexpr (std::is_same_v<T, std::string>) {
      flags_.StringVar(&field, key, ExpandVars(def, vars_), help);
    } else if constexpr (std::is_same_v<T, bool>) {
      auto v = cli::ParseBool(def);
      if (!v) bad_default();
      flags_.BoolVar(&field, key, *v, help);
    } else if constexpr (std::is_same_v<T, int>) {
      auto v = cli::ParseInt(def, INT32_MIN, INT32_MAX);
      if (!v) bad_default();
      flags_.IntVar(&field, key, static_cast<int>(*v), help);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      auto v = cli::ParseInt(def);
      if (!v) bad_default();
      flags_.Int64Var(&field, key, *v, help);
    } else if constexpr (std::is_same_v<T, unsigned>) {
      auto v = cli::ParseUint(def, UINT32_MAX);
      if (!v) bad_default();
      flags_.UintVar(&field, key, static_cast<unsigned>(*v), help);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      auto v = cli::ParseUint(def);
      if (!v) bad_default();
      flags_.Uint64Var(&field, key, *v, help);
    } else if constexpr (std::is_same_v<T, double>) {
      auto v = cli::ParseFloat(def);
      if (!v) bad_default();
      flags_.Float64Var(&field, key, *v, help);
    } else if constexpr (std::is_same_v<T, cli::Duration>) {
      auto v = cli::ParseDuration(def);
      if (!v) bad_default();
      flags_.DurationVar(&field, key, *v, help);
    } else if constexpr (TextValue<T>) {
      auto value = std::make_unique<detail::FieldValue<T>>(&field);
      if (value->Set(def)) bad_default();
      flags_.Var(std::move(value), key, help);
    } else {
      Stop("invalid field type: " + detail::TypeName(typeid(T)));
    }
  }

  void Annotate(const std::string& key, bool setup_only, const Tags& tags);

  cli::FlagSet& flags_;
  bool setup_command_;
  bool is_dev_;
  VarMap vars_;
  std::string prefix_;
  bool under_setup_ = false;
};

// The default set and variables after applying opts in order (the last
// is_dev wins; the start is development unless this is a release build).
std::pair<bool, VarMap> ApplyOpts(const std::vector<BindOpt>& opts);

// Binds cfg for an ordinary command: fields tagged setup (and everything
// under them) are skipped.
template <Record T>
void Bind(cli::FlagSet& flags, T* cfg, const std::vector<BindOpt>& opts = {}) {
  auto [is_dev, vars] = ApplyOpts(opts);
  Binder b(flags, false, is_dev, std::move(vars));
  cfg->Visit(b);
}

// Binds cfg for the setup command: every field; options of setup-only
// fields get the annotation "setup".
template <Record T>
void BindSetup(cli::FlagSet& flags, T* cfg, const std::vector<BindOpt>& opts = {}) {
  auto [is_dev, vars] = ApplyOpts(opts);
  Binder b(flags, true, is_dev, std::move(vars));
  cfg->Visit(b);
}

}  // namespace kuvra::pkg::cfgstruct

// Declares one field of a configuration record inside its Visit(V& v).
#define KUVRA_FIELD(v, field, ...) (v).Field(#field, (field), ::kuvra::pkg::cfgstruct::Tags{__VA_ARGS__})
// Declares an embedded record: its fields add no key level.
#define KUVRA_EMBED(v, field, ...) (v).Embedded(#field, (field), ::kuvra::pkg::cfgstruct::Tags{__VA_ARGS__})
