// The configuration binder: turns configuration records into command-line
// options.
//
// A configuration record is a plain struct that describes its fields once,
// in a static member function Fields() returning a tuple of descriptors.
// Each descriptor names the member, its key, help text and typed default:
//
//   struct ClientConfig {
//     std::string api_key;
//     memory::Size max_inline_size;
//     static auto Fields() {
//       return std::tuple{
//           cfgstruct::Field(&ClientConfig::api_key, "api-key", "the api key to use", "", cfgstruct::kNoPrefix),
//           cfgstruct::Field(&ClientConfig::max_inline_size, "max-inline-size", "max inline size",
//                            4 * memory::kKiB),
//       };
//     }
//   };
//
// Everything about a description is checked when the program compiles: a
// key must be lower-case letters, digits, '-' and '.'; a default must have the
// field's type (braced initialisation, so no narrowing: an int field takes 4,
// a double 0.25, a bool false); a field other than a string must have a
// default; a default is either one value or a DevRelease pair for the
// development and the release set; only the leaf types below bind.
// A record of another package is described by specialising RecordFields.
//
// Leaf types: bool, int, int64_t, unsigned, uint64_t, double, std::string,
// cli::Duration (std::chrono::nanoseconds), and value types with
// Set(text) -> Error, String() and Type() (memory::Size), and types with a
// TextForm specialisation. String defaults
// may refer to "$CONFDIR", "$CONFNAME" and "$IDENTITYDIR" (also in braces),
// expanded from the binding options; an unknown name expands to "".
//
// Flags: kSetup (the field, or the whole record under it, belongs to the
// setup command only; its options get the annotation "setup"), kUser (the
// option gets the annotation "user": the configuration writer writes it
// uncommented), kNoPrefix (the key is the leaf's own, without the keys of the
// records that enclose it). A field that is not to be bound is not listed.
//
// Binding registers one option per leaf with the field as its storage:
// whatever later sets the option writes the record. Nested records add
// "<key>." to the keys under them, embedded ones add nothing, std::vector /
// std::array of records bind each element under "<key>.<j>." with j
// zero-padded to the digits of the length. Binding runs once at start-up
// from one thread.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// Stops the program with msg (a start-up fault).
[[noreturn]] void Stop(const std::string& msg);

// The rule by which records' keys were named after their fields: snake
// case with "_" turned into "-" (APIKey -> api-key, RevocationDBURL ->
// revocation-dburl).
std::string SnakeCase(std::string_view name);
std::string KeyName(std::string_view field_name);

// Replaces "$NAME" and "${NAME}" by mapping(NAME), shell style.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& mapping);
// Expands against the variable map; unknown names give "".
std::string ExpandVars(std::string_view s, const VarMap& vars);
// Expands against the process environment.
std::string ExpandEnv(std::string_view s);

// A key of a descriptor, checked at compile time: one or more segments
// joined by '.', each of lower-case letters, digits and '-', neither first
// nor last a '-' ("api-key", "debug.addr").
class Key {
 public:
  consteval Key(const char* text) : text_(text) {  // NOLINT: written as a literal
    if (!Valid(text)) throw "configuration key: lower-case letters, digits, '-' and '.' only";
  }
  static constexpr bool Valid(std::string_view s) {
    if (s.empty()) return false;
    for (size_t start = 0;;) {
      size_t dot = s.find('.', start);
      std::string_view seg = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (seg.empty() || seg.front() == '-' || seg.back() == '-') return false;
      for (char c : seg) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
      }
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  }
  constexpr const char* text() const { return text_; }

 private:
  const char* text_;
};

// Flags of a descriptor, combined with |.
enum class Flags : unsigned { kNone = 0, kSetup = 1, kUser = 2, kNoPrefix = 4 };
constexpr Flags operator|(Flags a, Flags b) { return Flags(static_cast<unsigned>(a) | static_cast<unsigned>(b)); }
constexpr bool Has(Flags set, Flags f) { return (static_cast<unsigned>(set) & static_cast<unsigned>(f)) != 0; }
inline constexpr Flags kSetup = Flags::kSetup;
inline constexpr Flags kUser = Flags::kUser;
inline constexpr Flags kNoPrefix = Flags::kNoPrefix;

// A default for each default set.
template <typename T>
struct DevRelease {
  T dev;
  T release;
};
template <typename T>
DevRelease(T, T) -> DevRelease<T>;
DevRelease(const char*, const char*) -> DevRelease<std::string>;

// Whether T is a value type with its own text form.
template <typename T>
concept TextValue = requires(T& t, const T& c, std::string_view s) {
  t.Set(s);
  { c.String() } -> std::convertible_to<std::string>;
  { c.Type() } -> std::convertible_to<std::string>;
};

// The text form of a leaf type that cannot have the members of a TextValue
// (an enum of another package, say): specialise with
//   static errs::Error Set(T& v, std::string_view text);  // v unchanged on error
//   static std::string String(const T& v);
//   static std::string Type();
template <typename T>
struct TextForm {};

template <typename T>
concept HasTextForm = requires(T& t, const T& c, std::string_view s) {
  { TextForm<T>::Set(t, s) } -> std::same_as<errs::Error>;
  { TextForm<T>::String(c) } -> std::convertible_to<std::string>;
  { TextForm<T>::Type() } -> std::convertible_to<std::string>;
};

// The field types a leaf may have.
template <typename T>
concept LeafType = std::same_as<T, bool> || std::same_as<T, int> || std::same_as<T, int64_t> ||
                   std::same_as<T, unsigned> || std::same_as<T, uint64_t> || std::same_as<T, double> ||
                   std::same_as<T, std::string> || std::same_as<T, cli::Duration> || TextValue<T> ||
                   HasTextForm<T>;

namespace detail {
template <typename T>
struct IsChronoDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsChronoDuration<std::chrono::duration<Rep, Period>> : std::true_type {};
}  // namespace detail

// Whether d may be the default of a leaf of type T: it initialises a T
// without narrowing, and a duration's default is a duration (a bare number
// would silently count nanoseconds).
template <typename T, typename D>
concept DefaultFor = LeafType<T> && requires(D&& d) { T{std::forward<D>(d)}; } &&
                     (!std::same_as<T, cli::Duration> || detail::IsChronoDuration<std::remove_cvref_t<D>>::value);

// Where the descriptors of a record come from: T::Fields(), or a
// specialisation for a record that cannot have the member (one of another
// package that must not depend on the binder).
template <typename T>
struct RecordFields {
  static auto Get()
    requires requires { T::Fields(); }
  {
    return T::Fields();
  }
};

// Whether T is a configuration record.
template <typename T>
concept Record = std::is_class_v<T> && requires { RecordFields<T>::Get(); };

namespace detail {

template <typename T>
struct RecordListTraits : std::false_type {};
template <typename T>
struct RecordListTraits<std::vector<T>> : std::bool_constant<Record<T>> {};
template <typename T, size_t N>
struct RecordListTraits<std::array<T, N>> : std::bool_constant<Record<T>> {};

}  // namespace detail

// A std::vector or std::array of records.
template <typename T>
concept RecordList = detail::RecordListTraits<T>::value;

// A leaf: bound as one option.
template <typename R, typename T>
struct LeafField {
  T R::*member;
  const char* key;
  const char* help;
  std::optional<DevRelease<T>> defaults;  // none: a string with the empty default
  Flags flags;
};

// A nested record (or list of records): its keys go under "<key>.".
template <typename R, typename T>
struct NestedField {
  T R::*member;
  const char* key;
  Flags flags;
};

// An embedded record: its keys go under the enclosing record's prefix.
template <typename R, typename T>
struct EmbeddedField {
  T R::*member;
  Flags flags;
};

// A leaf with one default for both default sets.
template <typename R, typename T, typename D>
  requires DefaultFor<T, D>
LeafField<R, T> Field(T R::*member, Key key, const char* help, D&& def, Flags flags = Flags::kNone) {
  T value{std::forward<D>(def)};
  return {member, key.text(), help, DevRelease<T>{value, value}, flags};
}

// A leaf with a default for each set: the development one and the release
// one.
template <typename R, typename T, typename D>
  requires DefaultFor<T, const D&>
LeafField<R, T> Field(T R::*member, Key key, const char* help, const DevRelease<D>& defs,
                      Flags flags = Flags::kNone) {
  return {member, key.text(), help, DevRelease<T>{T{defs.dev}, T{defs.release}}, flags};
}

// A string leaf without a default: it binds the empty text.
template <typename R>
LeafField<R, std::string> Field(std::string R::*member, Key key, const char* help, Flags flags = Flags::kNone) {
  return {member, key.text(), help, std::nullopt, flags};
}

// A nested record, or a list of records.
template <typename R, typename T>
  requires Record<T> || RecordList<T>
NestedField<R, T> Nested(T R::*member, Key key, Flags flags = Flags::kNone) {
  return {member, key.text(), flags};
}

// An embedded record.
template <typename R, typename T>
  requires Record<T>
EmbeddedField<R, T> Embedded(T R::*member, Flags flags = Flags::kNone) {
  return {member, flags};
}

namespace detail {

// Adapts a field with its own text form (a TextValue, or a type with a
// TextForm) to the option library. Set leaves the field unchanged when the
// text does not read.
template <typename T>
class FieldValue final : public cli::Value {
 public:
  explicit FieldValue(T* p) : p_(p) {}
  errs::Error Set(std::string_view text) override {
    T tmp = *p_;
    if (errs::Error err = SetText(tmp, text)) return err;
    *p_ = std::move(tmp);
    return {};
  }
  std::string String() const override {
    if constexpr (TextValue<T>) return p_->String();
    else return TextForm<T>::String(*p_);
  }
  std::string Type() const override {
    if constexpr (TextValue<T>) return p_->Type();
    else return TextForm<T>::Type();
  }

 private:
  static errs::Error SetText(T& v, std::string_view text) {
    if constexpr (TextValue<T>) {
      auto r = v.Set(text);
      if constexpr (std::is_same_v<decltype(r), errs::Error>) return r;
      else return r.err();
    } else {
      return TextForm<T>::Set(v, text);
    }
  }
  T* p_;
};

std::string ListPrefix(std::string_view key, size_t j, size_t len);

}  // namespace detail

// Walks a record's descriptors and registers its options. Use Bind /
// BindSetup instead of making one.
class Binder {
 public:
  Binder(cli::FlagSet& flags, bool setup_command, bool is_dev, VarMap vars)
      : flags_(flags), setup_command_(setup_command), is_dev_(is_dev), vars_(std::move(vars)) {}

  template <Record R>
  void BindRecord(R& rec) {
    std::apply([&](const auto&... field) { (Apply(rec, field), ...); }, RecordFields<R>::Get());
  }

 private:
  template <typename R, typename T>
  void Apply(R& rec, const LeafField<R, T>& d) {
    std::string key = Has(d.flags, kNoPrefix) ? std::string(d.key) : prefix_ + d.key;
    bool setup_only = under_setup_ || Has(d.flags, kSetup);
    if (setup_only && !setup_command_) return;
    Leaf(key, rec.*d.member, d);
    Annotate(key, setup_only, Has(d.flags, kUser));
  }

  template <typename R, typename T>
  void Apply(R& rec, const NestedField<R, T>& d) {
    std::string key = prefix_ + d.key;
    bool setup_only = under_setup_ || Has(d.flags, kSetup);
    if (setup_only && !setup_command_) return;
    T& field = rec.*d.member;
    if constexpr (RecordList<T>) {
      for (size_t j = 0; j < field.size(); j++) Nested(detail::ListPrefix(key, j, field.size()), setup_only, field[j]);
    } else {
      Nested(key + ".", setup_only, field);
    }
  }

  template <typename R, typename T>
  void Apply(R& rec, const EmbeddedField<R, T>& d) {
    bool setup_only = under_setup_ || Has(d.flags, kSetup);
    if (setup_only && !setup_command_) return;
    Nested(prefix_, setup_only, rec.*d.member);
  }

  template <typename T>
  void Nested(std::string prefix, bool setup_only, T& rec) {
    std::string saved_prefix = std::exchange(prefix_, std::move(prefix));
    bool saved_setup = std::exchange(under_setup_, setup_only);
    BindRecord(rec);
    prefix_ = std::move(saved_prefix);
    under_setup_ = saved_setup;
  }

  template <typename R, typename T>
  void Leaf(const std::string& key, T& field, const LeafField<R, T>& d) {
    std::string help = d.help ? d.help : "";
    if constexpr (std::is_same_v<T, std::string>) {
      std::string def = d.defaults ? (is_dev_ ? d.defaults->dev : d.defaults->release) : std::string();
      flags_.StringVar(&field, key, ExpandVars(def, vars_), help);
    } else {
      const T& def = is_dev_ ? d.defaults->dev : d.defaults->release;
      if constexpr (std::is_same_v<T, bool>) flags_.BoolVar(&field, key, def, help);
      else if constexpr (std::is_same_v<T, int>) flags_.IntVar(&field, key, def, help);
      else if constexpr (std::is_same_v<T, int64_t>) flags_.Int64Var(&field, key, def, help);
      else if constexpr (std::is_same_v<T, unsigned>) flags_.UintVar(&field, key, def, help);
      else if constexpr (std::is_same_v<T, uint64_t>) flags_.Uint64Var(&field, key, def, help);
      else if constexpr (std::is_same_v<T, double>) flags_.Float64Var(&field, key, def, help);
      else if constexpr (std::is_same_v<T, cli::Duration>) flags_.DurationVar(&field, key, def, help);
      else {
        static_assert(TextValue<T> || HasTextForm<T>);
        field = def;
        flags_.Var(std::make_unique<detail::FieldValue<T>>(&field), key, help);
      }
    }
  }

  void Annotate(const std::string& key, bool setup_only, bool user);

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

// Binds cfg for an ordinary command: fields flagged kSetup (and everything
// under them) are skipped.
template <Record T>
void Bind(cli::FlagSet& flags, T* cfg, const std::vector<BindOpt>& opts = {}) {
  auto [is_dev, vars] = ApplyOpts(opts);
  Binder b(flags, false, is_dev, std::move(vars));
  b.BindRecord(*cfg);
}

// Binds cfg for the setup command: every field; options of setup-only
// fields get the annotation "setup".
template <Record T>
void BindSetup(cli::FlagSet& flags, T* cfg, const std::vector<BindOpt>& opts = {}) {
  auto [is_dev, vars] = ApplyOpts(opts);
  Binder b(flags, true, is_dev, std::move(vars));
  b.BindRecord(*cfg);
}

}  // namespace kuvra::pkg::cfgstruct
