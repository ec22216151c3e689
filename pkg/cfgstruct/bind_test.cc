/*
 * Binds small records declared here to a fresh option set, then reads back the option names, the
 * record's fields and the annotations. Options are also set by text, to see that the record
 * follows and that a refused text changes nothing. Descriptions that must not compile are tested
 * with static_assert through the Describes concept, so a regression there breaks the build and not
 * the run. The tests of DefaultsFlag and SetupFlag depend on the process arguments, which the
 * whole program shares, so they set these before the call under test.
 */
#include "pkg/cfgstruct/bind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "internal/memory/size.h"
#include "pkg/cfgstruct/flags.h"

namespace kuvra::pkg::cfgstruct {
namespace {

using namespace std::chrono_literals;
using internal::memory::Size;

// A run of capitals counts as one word, except that its last letter starts the next word when a
// lower-case letter follows: "ABCdef" splits before "Cdef". "DBURL" has no such letter inside it,
// so it stays whole as "dburl".
TEST(KeyNameTest, DerivedFromFieldNames) {
  struct Case { const char* field; const char* key; } cases[] = {
      {"APIKey", "api-key"},
      {"SatelliteAddr", "satellite-addr"},
      {"MaxInlineSize", "max-inline-size"},
      {"PeerIDVersions", "peer-id-versions"},
      {"PeerCAWhitelistPath", "peer-ca-whitelist-path"},
      {"RevocationDBURL", "revocation-dburl"},
      {"RS", "rs"},
      {"TLS", "tls"},
      {"X", "x"},
      {"ABCdef", "ab-cdef"},
      {"Dir", "dir"},
      {"UsePeerCAWhitelist", "use-peer-ca-whitelist"},
      {"Segment2Size", "segment2size"},  // digits are neither case
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyName(c.field), c.key) << c.field;
}

// The malformed references fix the shell-like corner cases: a "$" with no name after it stays,
// "${}" vanishes, and an unclosed "${" is dropped while the text behind it is kept. OTHER is put
// into the environment so that the same reference can show both sides: ExpandVars ignores it and
// ExpandEnv finds it.
TEST(ExpandTest, VariablesFromTheMapOnly) {
  setenv("OTHER", "/from/env", 1);
  VarMap vars{{"CONFDIR", "/c"}, {"IDENTITYDIR", "/i"}};
  struct Case { const char* in; const char* want; } cases[] = {
      {"$CONFDIR/vemza", "/c/vemza"},
      {"${CONFDIR}/x", "/c/x"},
      {"$OTHER/x", "/x"},  // unknown names give "", the environment is not consulted
      {"$IDENTITYDIR$CONFDIR", "/i/c"},
      {"cost $", "cost $"},
      {"a$/b", "a$/b"},
      {"${}x", "x"},
      {"${CONFDIR", "CONFDIR"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandVars(c.in, vars), c.want) << c.in;
  EXPECT_EQ(ExpandEnv("$OTHER/x"), "/from/env/x");
}

struct Extensions {
  // The initialiser differs from the described default, so a true value after binding can only
  // have come from the descriptor.
  bool revocation = false;
  static auto Fields() { return std::tuple{Field(&Extensions::revocation, "revocation", "check revocations", true)}; }
};
struct TLSConfig {
  std::string peer_ca_whitelist_path;
  struct Extensions extensions;
  static auto Fields() {
    return std::tuple{
        Field(&TLSConfig::peer_ca_whitelist_path, "peer-ca-whitelist-path", "whitelist", "$CONFDIR/ca.pem"),
        Nested(&TLSConfig::extensions, "extensions"),
    };
  }
};
// Bound under "client", this gives "client.max-inline-size" and "client.dial-timeout", but plain
// "api-key", because kNoPrefix drops the enclosing keys. The 20s default is in seconds and
// converts to the nanosecond field without loss, which DefaultFor accepts.
struct ClientConfig {
  std::string api_key;
  Size max_inline_size;
  cli::Duration dial_timeout{};
  static auto Fields() {
    return std::tuple{
        Field(&ClientConfig::api_key, "api-key", "the api key", "", kNoPrefix | kUser),
        Field(&ClientConfig::max_inline_size, "max-inline-size", "inline limit", 4 * internal::memory::kKiB),
        Field(&ClientConfig::dial_timeout, "dial-timeout", "dial timeout", 20s),
    };
  }
};
struct Common {
  int64_t shared = 0;
  static auto Fields() { return std::tuple{Field(&Common::shared, "shared", "", int64_t{0x10})}; }
};
struct Node {
  uint64_t weight = 0;
  // The suffix in 1u is needed. Field receives the default as a function argument, so braced
  // initialisation no longer sees a constant, and turning an int into uint64_t would count as
  // narrowing.
  static auto Fields() { return std::tuple{Field(&Node::weight, "weight", "", 1u)}; }
};
// Covers each kind of descriptor in one record: leaves, nested and embedded records, both kinds of
// list, a DevRelease pair, and the setup flag on a leaf as well as on a whole record.
struct Root {
  bool non_interactive = false;
  ClientConfig client;
  TLSConfig tls;
  struct Common common;
  std::string mode;
  int secret = 0;  // not described, so not bound
  double ratio = 0;
  unsigned small = 0;
  // The length must be final before binding, since each element's option keeps a pointer to its
  // field; growing the vector later could move the elements and leave those pointers dangling. Ten
  // elements also make the index two digits wide, "nodes.00" to "nodes.09", while the two of pair
  // need one digit.
  std::vector<Node> nodes = std::vector<Node>(10);
  std::array<Node, 2> pair{};
  struct Wizard {
    std::string answer;
    static auto Fields() { return std::tuple{Field(&Wizard::answer, "answer", "", "42")}; }
  } wizard;
  static auto Fields() {
    return std::tuple{
        Field(&Root::non_interactive, "non-interactive", "disable interactive mode", false, kSetup),
        Nested(&Root::client, "client"),
        Nested(&Root::tls, "tls"),
        Embedded(&Root::common),
        Field(&Root::mode, "mode", "", DevRelease{"dev-mode", "release-mode"}),
        Field(&Root::ratio, "ratio", "", 0.25),
        Field(&Root::small, "small", "", 010u),
        Nested(&Root::nodes, "nodes"),
        Nested(&Root::pair, "pair"),
        Nested(&Root::wizard, "wizard", kSetup),
    };
  }
};

// Returns the names in the order VisitAll gives them. The expected list in the test is sorted by
// name, not by order of description, so a new field's key has to be inserted there at its sorted
// place.
std::vector<std::string> Keys(const cli::FlagSet& fs) {
  std::vector<std::string> keys;
  fs.VisitAll([&](cli::Flag& f) { keys.push_back(f.name); });
  return keys;
}

TEST(BindTest, KeysTypesAndDefaults) {
  cli::FlagSet fs;
  Root cfg;
  Bind(fs, &cfg, {ConfDir("/conf//dir/"), UseDevDefaults()});
  std::vector<std::string> want = {
      "api-key", "client.dial-timeout", "client.max-inline-size", "mode", "nodes.00.weight", "nodes.01.weight",
      "nodes.02.weight", "nodes.03.weight", "nodes.04.weight", "nodes.05.weight", "nodes.06.weight",
      "nodes.07.weight", "nodes.08.weight", "nodes.09.weight", "pair.0.weight", "pair.1.weight", "ratio",
      "shared", "small", "tls.extensions.revocation", "tls.peer-ca-whitelist-path",
  };
  // The keys "non-interactive" and "wizard.answer" are absent because Bind skips setup-only
  // fields, and secret has none because it is not described.
  EXPECT_EQ(Keys(fs), want);
  EXPECT_EQ(cfg.client.max_inline_size, 4 * internal::memory::kKiB);
  EXPECT_EQ(cfg.client.dial_timeout, 20s);
  // The default "$CONFDIR/ca.pem" is expanded with the cleaned directory: "/conf//dir/" becomes
  // "/conf/dir" before it enters the variable map.
  EXPECT_EQ(cfg.tls.peer_ca_whitelist_path, "/conf/dir/ca.pem");
  EXPECT_TRUE(cfg.tls.extensions.revocation);
  EXPECT_EQ(cfg.common.shared, 16);
  EXPECT_EQ(cfg.mode, "dev-mode");
  EXPECT_EQ(cfg.secret, 0);
  EXPECT_DOUBLE_EQ(cfg.ratio, 0.25);
  // The default 010u is an octal literal, hence 8.
  EXPECT_EQ(cfg.small, 8u);
  EXPECT_EQ(cfg.nodes[9].weight, 1u);

  EXPECT_EQ(fs.Lookup("client.max-inline-size")->value->Type(), "memory.Size");
  EXPECT_EQ(fs.Lookup("client.dial-timeout")->value->Type(), "duration");
  EXPECT_EQ(fs.Lookup("client.dial-timeout")->usage, "dial timeout");
  EXPECT_EQ(fs.Lookup("api-key")->annotations.at("user"), std::vector<std::string>{"true"});
  EXPECT_TRUE(fs.Lookup("mode")->annotations.empty());

  // The option writes straight into the record; a bad text leaves it alone.
  ASSERT_FALSE(fs.Set("client.max-inline-size", "1MiB"));
  EXPECT_EQ(cfg.client.max_inline_size, internal::memory::kMiB);
  // An error tests true, so EXPECT_TRUE here expects a refusal. The field keeps 1MiB because
  // FieldValue reads the text into a copy and assigns it only on success.
  EXPECT_TRUE(fs.Set("client.max-inline-size", "big"));
  EXPECT_EQ(cfg.client.max_inline_size, internal::memory::kMiB);
  ASSERT_FALSE(fs.Set("nodes.03.weight", "5"));
  EXPECT_EQ(cfg.nodes[3].weight, 5u);
}

TEST(BindTest, SetupBindingAddsSetupOnlyFieldsWithAnnotation) {
  cli::FlagSet fs;
  Root cfg;
  BindSetup(fs, &cfg, {UseReleaseDefaults()});
  ASSERT_NE(fs.Lookup("non-interactive"), nullptr);
  ASSERT_NE(fs.Lookup("wizard.answer"), nullptr);
  EXPECT_EQ(fs.Lookup("non-interactive")->annotations.at("setup"), std::vector<std::string>{"true"});
  // The answer field carries no flag itself; it inherits setup-only from the Nested descriptor of
  // wizard through the binder's under_setup_ state. The check on mode below shows that this state
  // does not leak to ordinary fields.
  EXPECT_EQ(fs.Lookup("wizard.answer")->annotations.at("setup"), std::vector<std::string>{"true"});
  EXPECT_FALSE(fs.Lookup("mode")->annotations.contains("setup"));
  EXPECT_EQ(cfg.mode, "release-mode");
  EXPECT_EQ(cfg.tls.peer_ca_whitelist_path, "/ca.pem");  // no CONFDIR given
}

TEST(BindTest, LastDefaultSetChoiceWins) {
  cli::FlagSet fs;
  Root cfg;
  // Both options set is_dev, and they are applied in list order, so the second one decides.
  Bind(fs, &cfg, {UseReleaseDefaults(), UseDevDefaults()});
  EXPECT_EQ(cfg.mode, "dev-mode");
}

// Faults of a record's description do not compile.
struct Faults {
  std::string s;
  int64_t n = 0;
  int i = 0;
  unsigned u = 0;
  bool b = false;
  cli::Duration d{};
  Size size;
  // A float is not among the leaf types; the member is here for the assertion that it is refused.
  float f = 0;
};
// False when no overload of Field accepts the arguments, where a direct call would be a compile
// error. The key is passed as a ready Key, so its text plays no part here and is checked
// separately through Key::Valid.
template <typename... A>
concept Describes = requires(A&&... a) { Field(std::forward<A>(a)...); };
using Help = const char*;
// The accepted forms, for contrast.
static_assert(Describes<std::string Faults::*, Key, Help>);  // only a string may go without a default
static_assert(Describes<std::string Faults::*, Key, Help, const char (&)[2]>);
static_assert(Describes<std::string Faults::*, Key, Help, DevRelease<std::string>, Flags>);
static_assert(Describes<int64_t Faults::*, Key, Help, int>);
static_assert(Describes<Size Faults::*, Key, Help, Size>);
static_assert(Describes<cli::Duration Faults::*, Key, Help, std::chrono::seconds>);
// A number, bool, duration or size needs a default.
static_assert(!Describes<int64_t Faults::*, Key, Help>);
static_assert(!Describes<bool Faults::*, Key, Help>);
// Flags in fourth place are taken as the default, since only the string overload allows them
// there; they are no duration, so the description is refused.
static_assert(!Describes<cli::Duration Faults::*, Key, Help, Flags>);
static_assert(!Describes<Size Faults::*, Key, Help>);
// A default must have the field's type, without narrowing.
static_assert(!Describes<bool Faults::*, Key, Help, const char (&)[4]>);        // "yes"
// Braces alone would accept the bare 20 as nanoseconds; the extra duration condition in DefaultFor
// is what refuses it.
static_assert(!Describes<cli::Duration Faults::*, Key, Help, int>);              // 20
static_assert(!Describes<Size Faults::*, Key, Help, const char (&)[4]>);         // "big"
static_assert(!Describes<int Faults::*, Key, Help, int64_t>);                    // 4294967296
static_assert(!Describes<unsigned Faults::*, Key, Help, int>);                   // maybe negative
static_assert(!Describes<int Faults::*, Key, Help, DevRelease<const char*>>);   // texts for a number
// One default or a pair, never both.
static_assert(!Describes<std::string Faults::*, Key, Help, DevRelease<std::string>, const char (&)[2]>);
// Only the supported leaf types bind.
static_assert(!Describes<float Faults::*, Key, Help, float>);
// Keys are lower-case letters, digits and '-', in segments joined by '.'.
static_assert(Key::Valid("api-key") && Key::Valid("x") && Key::Valid("segment2size") && Key::Valid("log.level"));
// The '-' rule holds for each segment and not just for the whole key, which is why "a.-b" fails;
// "a..b" fails on its empty middle segment.
static_assert(!Key::Valid("") && !Key::Valid("APIKey") && !Key::Valid("api_key") && !Key::Valid("-a") &&
              !Key::Valid("a-") && !Key::Valid(".a") && !Key::Valid("a.") && !Key::Valid("a..b") &&
              !Key::Valid("a.-b"));

struct StringWithoutDefault {
  // The preset text shows that binding overwrites the field even when the descriptor has no
  // default.
  std::string s = "preset";
  static auto Fields() { return std::tuple{Field(&StringWithoutDefault::s, "s", "")}; }
};

enum class Color { kRed, kBlue };

}  // namespace

// The unnamed namespace is closed before this point because a specialisation must be declared in a
// namespace that encloses its template, here cfgstruct.
template <>
struct TextForm<Color> {
  static errs::Error Set(Color& v, std::string_view text) {
    if (text == "red") v = Color::kRed;
    else if (text == "blue") v = Color::kBlue;
    else return errs::Error::New("no such color");
    return {};
  }
  static std::string String(const Color& v) { return v == Color::kRed ? "red" : "blue"; }
  static std::string Type() { return "color"; }
};

namespace {

struct Paint {
  Color coat = Color::kRed;
  static auto Fields() { return std::tuple{Field(&Paint::coat, "paint.coat", "the coat", Color::kBlue)}; }
};

// An enum has no Set member, so the binder takes its last branch: it stores the default in the
// field itself, then registers a FieldValue that works through TextForm.
TEST(BindTest, TypesWithATextForm) {
  cli::FlagSet fs;
  Paint cfg;
  Bind(fs, &cfg);
  EXPECT_EQ(cfg.coat, Color::kBlue);  // the default
  const cli::Flag* f = fs.Lookup("paint.coat");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->value->Type(), "color");
  EXPECT_EQ(f->value->String(), "blue");
  ASSERT_FALSE(fs.Set("paint.coat", "red"));
  EXPECT_EQ(cfg.coat, Color::kRed);
  EXPECT_TRUE(fs.Set("paint.coat", "green"));
  EXPECT_EQ(cfg.coat, Color::kRed);  // a bad text leaves the field alone
}

TEST(BindTest, StringMayGoWithoutDefault) {
  cli::FlagSet fs;
  StringWithoutDefault cfg;
  Bind(fs, &cfg);
  EXPECT_EQ(cfg.s, "");
}

TEST(FindFlagEarlyTest, RawArgumentScan) {
  struct Case { std::vector<std::string> args; std::string want; } cases[] = {
      {{"prog", "--config-dir=/a", "--config-dir", "/b"}, "/a"},
      {{"prog", "--config-dir", "/b", "--config-dir=/a"}, "/b"},
      {{"prog", "run", "--config-dir"}, ""},  // last, without a value
      {{"prog", "-config-dir", "/x", "--config-dirx=/y"}, ""},
      {{"prog", "--config-dir="}, ""},
      {{"prog", "--config-dir", "--other"}, "--other"},
  };
  // The first match in argument order wins, whichever spelling it uses. A single dash or a longer
  // name such as "--config-dirx" does not match, and the argument after a bare key is its value
  // even if it starts with "--".
  for (const auto& c : cases) EXPECT_EQ(FindFlagEarlyIn(c.args, "config-dir"), c.want);
}

TEST(DefaultsFlagTest, EarlyValueChoosesTheSet) {
  struct Case { std::vector<const char*> argv; bool dev; } cases[] = {
      {{"prog", "--defaults=dev"}, true},
      {{"prog", "--defaults=Release"}, false},
      {{"prog", "--defaults", "release"}, false},
  };
  for (const auto& c : cases) {
    // Must come before DefaultsFlag, which scans the process arguments during the call and does
    // not wait for parsing.
    cli::SetProcessArgs(static_cast<int>(c.argv.size()), c.argv.data());
    cli::Command root("app", "");
    BindOpt opt = DefaultsFlag(root);
    ASSERT_TRUE(opt.is_dev.has_value());
    EXPECT_EQ(*opt.is_dev, c.dev);
    cli::FlagSet fs;
    Root cfg;
    Bind(fs, &cfg, {opt});
    EXPECT_EQ(cfg.mode, c.dev ? "dev-mode" : "release-mode");
    EXPECT_NE(root.PersistentFlags().Lookup("defaults"), nullptr);
  }
  const char* bad[] = {"prog", "--defaults=test"};
  cli::SetProcessArgs(2, bad);
  cli::Command root("app", "");
  // The death assertion runs the call in a child process, so Stop ends that child and the test
  // program goes on.
  EXPECT_DEATH(DefaultsFlag(root), "unsupported defaults value \"test\"");
}

TEST(SetupFlagTest, DefaultFromTheRawArguments) {
  const char* argv[] = {"prog", "--config-dir", "/early"};
  cli::SetProcessArgs(3, argv);
  cli::Command root("app", "");
  std::string dir, ident;
  SetupFlag(log::Logger::Nop(), root, &dir, "config-dir", "/default", "main directory");
  SetupFlag(log::Logger::Nop(), root, &ident, "identity-dir", "/ident", "identity directory");
  EXPECT_EQ(dir, "/early");
  EXPECT_EQ(ident, "/ident");
  EXPECT_EQ(root.PersistentFlags().Lookup("config-dir")->annotations.at("setup"), std::vector<std::string>{"true"});
  const char* none[] = {"prog"};
  // Leaves arguments without options behind, so that a later early scan in this process does not
  // pick up "/early".
  cli::SetProcessArgs(1, none);
}

}  // namespace
}  // namespace kuvra::pkg::cfgstruct
