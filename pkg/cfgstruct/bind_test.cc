#include "pkg/cfgstruct/bind.h"

#include <gtest/gtest.h>

#include "internal/memory/size.h"
#include "pkg/cfgstruct/flags.h"

namespace kuvra::pkg::cfgstruct {
namespace {

using namespace std::chrono_literals;
using internal::memory::Size;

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

TEST(TagsTest, PresenceAndFlags) {
  Tags t(R"(help:"say \"hi\"" default:"" setup:"true" user:"True")");
  EXPECT_EQ(t.Lookup("help"), "say \"hi\"");
  EXPECT_EQ(t.Lookup("default"), "");  // present, empty
  EXPECT_EQ(t.Lookup("devDefault"), std::nullopt);
  EXPECT_TRUE(t.Flag("setup"));
  EXPECT_FALSE(t.Flag("user"));  // only the exact text "true" counts
  EXPECT_FALSE(t.Flag("noprefix"));
  EXPECT_DEATH(Tags("help:\"unterminated"), "malformed configuration tag");
}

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
  bool Revocation = false;
  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, Revocation, R"(help:"check revocations" default:"true")");
  }
};
struct TLSConfig {
  std::string PeerCAWhitelistPath;
  struct Extensions Extensions;  // a member named after its type needs the elaborated type
  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, PeerCAWhitelistPath, R"(help:"whitelist" default:"$CONFDIR/ca.pem")");
    KUVRA_FIELD(v, Extensions);
  }
};
struct ClientConfig {
  std::string APIKey;
  Size MaxInlineSize;
  cli::Duration DialTimeout{};
  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, APIKey, R"(help:"the api key" default:"" noprefix:"true" user:"true")");
    KUVRA_FIELD(v, MaxInlineSize, R"(help:"inline limit" default:"4KiB")");
    KUVRA_FIELD(v, DialTimeout, R"(help:"dial timeout" default:"0h0m20s")");
  }
};
struct Common {
  int64_t Shared = 0;
  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, Shared, R"(default:"0x10")");
  }
};
struct Node {
  uint64_t Weight = 0;
  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, Weight, R"(default:"1")");
  }
};
struct Root {
  bool NonInteractive = false;
  ClientConfig Client;
  TLSConfig TLS;
  struct Common Common;
  std::string Mode;
  int Secret = 0;
  double Ratio = 0;
  unsigned Small = 0;
  std::vector<Node> Nodes = std::vector<Node>(10);
  std::array<Node, 2> Pair{};
  struct Wizard {
    std::string Answer;
    template <class V>
    void Visit(V& v) {
      KUVRA_FIELD(v, Answer, R"(default:"42")");
    }
  } Wizard;
  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, NonInteractive, R"(help:"disable interactive mode" default:"false" setup:"true")");
    KUVRA_FIELD(v, Client);
    KUVRA_FIELD(v, TLS);
    KUVRA_EMBED(v, Common);
    KUVRA_FIELD(v, Mode, R"(devDefault:"dev-mode" releaseDefault:"release-mode")");
    KUVRA_FIELD(v, Secret, R"(default:"7" internal:"true")");
    KUVRA_FIELD(v, Ratio, R"(default:"0.25")");
    KUVRA_FIELD(v, Small, R"(default:"010")");
    KUVRA_FIELD(v, Nodes);
    KUVRA_FIELD(v, Pair);
    KUVRA_FIELD(v, Wizard, R"(setup:"true")");
  }
};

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
  EXPECT_EQ(Keys(fs), want);
  EXPECT_EQ(cfg.Client.MaxInlineSize, 4 * internal::memory::KiB);
  EXPECT_EQ(cfg.Client.DialTimeout, 20s);
  EXPECT_EQ(cfg.TLS.PeerCAWhitelistPath, "/conf/dir/ca.pem");
  EXPECT_TRUE(cfg.TLS.Extensions.Revocation);
  EXPECT_EQ(cfg.Common.Shared, 16);
  EXPECT_EQ(cfg.Mode, "dev-mode");
  EXPECT_EQ(cfg.Secret, 0);
  EXPECT_DOUBLE_EQ(cfg.Ratio, 0.25);
  EXPECT_EQ(cfg.Small, 8u);
  EXPECT_EQ(cfg.Nodes[9].Weight, 1u);

  EXPECT_EQ(fs.Lookup("client.max-inline-size")->value->Type(), "memory.Size");
  EXPECT_EQ(fs.Lookup("client.dial-timeout")->value->Type(), "duration");
  EXPECT_EQ(fs.Lookup("client.dial-timeout")->usage, "dial timeout");
  EXPECT_EQ(fs.Lookup("api-key")->annotations.at("user"), std::vector<std::string>{"true"});
  EXPECT_TRUE(fs.Lookup("mode")->annotations.empty());

  // The option writes straight into the record; a bad text leaves it alone.
  ASSERT_FALSE(fs.Set("client.max-inline-size", "1MiB"));
  EXPECT_EQ(cfg.Client.MaxInlineSize, internal::memory::MiB);
  EXPECT_TRUE(fs.Set("client.max-inline-size", "big"));
  EXPECT_EQ(cfg.Client.MaxInlineSize, internal::memory::MiB);
  ASSERT_FALSE(fs.Set("nodes.03.weight", "5"));
  EXPECT_EQ(cfg.Nodes[3].Weight, 5u);
}

TEST(BindTest, SetupBindingAddsSetupOnlyFieldsWithAnnotation) {
  cli::FlagSet fs;
  Root cfg;
  BindSetup(fs, &cfg, {UseReleaseDefaults()});
  ASSERT_NE(fs.Lookup("non-interactive"), nullptr);
  ASSERT_NE(fs.Lookup("wizard.answer"), nullptr);
  EXPECT_EQ(fs.Lookup("non-interactive")->annotations.at("setup"), std::vector<std::string>{"true"});
  EXPECT_EQ(fs.Lookup("wizard.answer")->annotations.at("setup"), std::vector<std::string>{"true"});
  EXPECT_FALSE(fs.Lookup("mode")->annotations.contains("setup"));
  EXPECT_EQ(cfg.Mode, "release-mode");
  EXPECT_EQ(cfg.TLS.PeerCAWhitelistPath, "/ca.pem");  // no CONFDIR given
}

TEST(BindTest, LastDefaultSetChoiceWins) {
  cli::FlagSet fs;
  Root cfg;
  Bind(fs, &cfg, {UseReleaseDefaults(), UseDevDefaults()});
  EXPECT_EQ(cfg.Mode, "dev-mode");
}

template <typename T>
void BindOne() {
  cli::FlagSet fs;
  T cfg;
  Bind(fs, &cfg, {UseDevDefaults()});
}

struct BothWithFallback {
  std::string A;
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, A, R"(devDefault:"x" releaseDefault:"y" default:"z")"); }
};
struct OnlyDev {
  std::string A;
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, A, R"(devDefault:"x")"); }
};
struct OnlyRelease {
  std::string A;
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, A, R"(releaseDefault:"y" default:"z")"); }
};
struct IntWithoutDefault {
  int64_t N = 0;
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, N); }
};
struct BoolBadDefault {
  bool B = false;
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, B, R"(default:"yes")"); }
};
struct DurationBadDefault {
  cli::Duration D{};
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, D, R"(default:"20")"); }
};
struct SizeBadDefault {
  Size S;
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, S, R"(default:"big")"); }
};
struct SmallIntOverflow {
  int N = 0;
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, N, R"(default:"4294967296")"); }
};
struct Unsupported {
  float F = 0;
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, F, R"(default:"1")"); }
};
struct StringWithoutDefault {
  std::string S = "preset";
  template <class V> void Visit(V& v) { KUVRA_FIELD(v, S); }
};

TEST(BindDeathTest, RecordFaultsStopTheProgram) {
  EXPECT_DEATH(BindOne<BothWithFallback>(), "\"devDefault\" defined along with \"default\" fallback for a");
  EXPECT_DEATH(BindOne<OnlyDev>(), "\"devDefault\" defined but \"releaseDefault\" missing for a");
  EXPECT_DEATH(BindOne<OnlyRelease>(), "\"devDefault\" missing but \"releaseDefault\" defined for a");
  EXPECT_DEATH(BindOne<IntWithoutDefault>(), "invalid default value for n: \"\"");
  EXPECT_DEATH(BindOne<BoolBadDefault>(), "invalid default value for b: \"yes\"");
  EXPECT_DEATH(BindOne<DurationBadDefault>(), "invalid default value for d: \"20\"");
  EXPECT_DEATH(BindOne<SizeBadDefault>(), "invalid default value for s: \"big\"");
  EXPECT_DEATH(BindOne<SmallIntOverflow>(), "invalid default value for n: \"4294967296\"");
  EXPECT_DEATH(BindOne<Unsupported>(), "invalid field type: float");
}

TEST(BindTest, StringMayGoWithoutDefault) {
  cli::FlagSet fs;
  StringWithoutDefault cfg;
  Bind(fs, &cfg);
  EXPECT_EQ(cfg.S, "");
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
  for (const auto& c : cases) EXPECT_EQ(FindFlagEarlyIn(c.args, "config-dir"), c.want);
}

TEST(DefaultsFlagTest, EarlyValueChoosesTheSet) {
  struct Case { std::vector<const char*> argv; bool dev; } cases[] = {
      {{"prog", "--defaults=dev"}, true},
      {{"prog", "--defaults=Release"}, false},
      {{"prog", "--defaults", "release"}, false},
  };
  for (const auto& c : cases) {
    cli::SetProcessArgs(static_cast<int>(c.argv.size()), c.argv.data());
    cli::Command root("app", "");
    BindOpt opt = DefaultsFlag(root);
    ASSERT_TRUE(opt.is_dev.has_value());
    EXPECT_EQ(*opt.is_dev, c.dev);
    cli::FlagSet fs;
    Root cfg;
    Bind(fs, &cfg, {opt});
    EXPECT_EQ(cfg.Mode, c.dev ? "dev-mode" : "release-mode");
    EXPECT_NE(root.PersistentFlags().Lookup("defaults"), nullptr);
  }
  const char* bad[] = {"prog", "--defaults=test"};
  cli::SetProcessArgs(2, bad);
  cli::Command root("app", "");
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
  cli::SetProcessArgs(1, none);
}

}  // namespace
}  // namespace kuvra::pkg::cfgstruct
