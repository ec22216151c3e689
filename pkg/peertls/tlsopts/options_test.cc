/*
 * Builds TLS options from varied configurations and runs the resulting peer checks directly on raw
 * certificate chains, without opening a connection. The fixture gives each test a new local
 * identity and an empty directory, where whitelist files are written before the options that read
 * them are built. Failures are mostly compared by their full message, so both the wrapping order
 * and the wording are pinned. The last test needs none of this and exercises the extension map and
 * its handlers alone.
 */
#include "pkg/peertls/tlsopts/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/metrics/metrics.h"
#include "testing/tlsfixture/chains.h"
#include <gmock/gmock.h>
#include "testing/errmatch/errmatch.h"

namespace kuvra::pkg::peertls::tlsopts {
namespace {

namespace fs = std::filesystem;

// Unwraps a result the test cannot go on without. It aborts the whole test program on failure
// because gtest's ASSERT macros cannot be used in a function that returns a value; the EXPECT
// before it prints the cause first.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r.has_value()) std::abort();
  return std::move(*r);
}

// With revocation off, no database is opened at the default URL. Tests copy this and switch on
// only what they examine.
Config Base() {
  Config c;
  c.extensions.revocation = false;
  c.peer_id_versions = "0";
  return c;
}

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ident_ = Must(tlsfixture::NewIdentity());
    // The process ID keeps test programs running at the same time apart. Tests within one process
    // reuse the same path, which works because TearDown removes it after each.
    dir_ = fs::temp_directory_path() / ("tlsopts-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the path is handed to NewOptions.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  identity::FullIdentity ident_;
  fs::path dir_;
};

TEST_F(OptionsTest, Configuration) {
  auto ca = Must(tlsfixture::NewCA());
  struct Case {
    std::string name;
    Config config;
    std::string error;         // empty: built
    size_t whitelist = 0;      // CAs in the whitelist, when built with one
    bool has_whitelist = false;
  };
  Config off = Base();
  off.peer_ca_whitelist_path = (dir_ / "missing.pem").string();  // never read while the switch is off
  // Same path as the case above, so the switch alone decides between success and failure.
  Config missing = off;
  missing.use_peer_ca_whitelist = true;
  Config empty = Base();
  empty.use_peer_ca_whitelist = true;
  // A file with no PEM block yields a whitelist that is present but has zero entries, which
  // differs from having no whitelist: the client still gets its whitelist step.
  empty.peer_ca_whitelist_path = Write("empty.pem", "no certificates here\n");
  Config one = Base();
  one.use_peer_ca_whitelist = true;
  one.peer_ca_whitelist_path = Write("one.pem", tlsfixture::CertsPEM({ca.cert}));
  Config broken = Base();
  broken.use_peer_ca_whitelist = true;
  // The first block is a good certificate, so the zero-based index in the expected error is 1.
  broken.peer_ca_whitelist_path = Write("broken.pem", tlsfixture::CertsPEM({ca.cert}) +
                                                       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  Config builtin = Base();
  builtin.use_peer_ca_whitelist = true;
  Config bad_db = Base();
  bad_db.extensions.revocation = true;
  bad_db.revocation_db_url = "mysql://somewhere";

  std::vector<Case> cases = {
      {"whitelist off", off, "", 0, false},
      {"missing whitelist file", missing, "tlsopts error: unable to find whitelist file " + missing.peer_ca_whitelist_path +
                                              ": open " + missing.peer_ca_whitelist_path + ": No such file or directory"},
      {"file without certificates", empty, "", 0, true},
      {"one certificate", one, "", 1, true},
      {"unparsable certificate", broken, "tlsopts error: unable to parse: unable to parse certificate at index 1"},
      {"revocation database that does not open", bad_db,
       "revocation database error: database scheme not supported: mysql"},
  };
  // What the fallback gives depends on the build, so this failure is expected only when nothing is
  // built in.
  if (BuiltinPeerCAWhitelist().empty()) {
    cases.push_back({"built-in whitelist absent from this build", builtin,
                     "tlsopts error: no built-in peer CA whitelist in this build; set tls.peer-ca-whitelist-path"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = Options::NewOptions(ident_, c.config);
    if (!c.error.empty()) {
      ASSERT_FALSE(opts.has_value());
      EXPECT_EQ(opts.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(opts.has_value()) << opts.error().Message();
    EXPECT_EQ((*opts)->PeerCAWhitelist().has_value(), c.has_whitelist);
    if (c.has_whitelist) {
      EXPECT_EQ((*opts)->PeerCAWhitelist()->size(), c.whitelist);
    }
    // Client steps: whitelist (when on), extensions; server: extensions only.
    EXPECT_EQ((*opts)->VerificationFuncs().Client().size(), c.has_whitelist ? 2u : 1u);
    // One with or without a whitelist. The node-ID step is not in these stored lists, since it
    // depends on the ID given for each dial.
    EXPECT_EQ((*opts)->VerificationFuncs().Server().size(), 1u);
    // The only case with revocation on expects an error and has already left through the continue.
    EXPECT_EQ((*opts)->RevDB(), nullptr);
    EXPECT_EQ((*opts)->Cert().certificate, ident_.RawChain());
  }
}

// The whitelist holds only the root, while the listed identity is issued by a child CA. Its
// acceptance shows that a CA higher in the chain is enough.
TEST_F(OptionsTest, StepsOfEachSide) {
  auto root = Must(tlsfixture::NewCA());
  auto child = Must(tlsfixture::NewChildCA(root));
  identity::FullIdentity listed = Must(child.NewIdentity());
  identity::FullIdentity stranger = Must(tlsfixture::NewIdentity());
  Config c = Base();
  c.use_peer_ca_whitelist = true;
  c.peer_ca_whitelist_path = Write("root.pem", tlsfixture::CertsPEM({root.cert}));
  auto opts = Must(Options::NewOptions(ident_, c));

  const std::string whitelist_error =
      "tls peer certificate verification error: not signed by any CA in the whitelist: CA cert";
  // Dialing with an expected ID: the node-ID step runs before the whitelist.
  EXPECT_FALSE(opts->ClientTLSConfig(listed.id).verify_peer(listed.RawChain(), {}));
  // The stranger would fail both the node-ID and the whitelist step, so the message reveals which
  // ran first.
  EXPECT_EQ(opts->ClientTLSConfig(listed.id).verify_peer(stranger.RawChain(), {}).Message(),
            "tls peer certificate verification error: tlsopts error: peer ID did not match requested ID");
  // Asking for the stranger's own ID lets the node-ID step pass, leaving the whitelist to refuse
  // it.
  EXPECT_EQ(opts->ClientTLSConfig(stranger.id).verify_peer(stranger.RawChain(), {}).Message(), whitelist_error);
  // The server side never runs the whitelist step.
  EXPECT_FALSE(opts->ServerTLSConfig().verify_peer(stranger.RawChain(), {}));
  // Failures are permanent.
  EXPECT_TRUE(IsNonTemporary(opts->ClientTLSConfig(listed.id).verify_peer(stranger.RawChain(), {})));

  EXPECT_EQ(opts->DialOption(NodeID()).error().Message(), "tlsopts error: no ID specified for DialOption");
}

// The node-ID step is a traced task: a refused peer counts as an error, an
// accepted one as a success.
TEST_F(OptionsTest, NodeIDStepRecordsItsOutcome) {
  metrics::Func& f = metrics::Package("pkg/peertls/tlsopts").Function("verifyIdentity");
  identity::FullIdentity stranger = Must(tlsfixture::NewIdentity());
  auto opts = Must(Options::NewOptions(ident_, Base()));
  // The counters are looked up by name and shared with other tests in the process, so only
  // differences from these starting values mean anything.
  const int64_t errors = f.Errors(), successes = f.Successes();
  EXPECT_TRUE(opts->ClientTLSConfig(ident_.id).verify_peer(stranger.RawChain(), {}));
  EXPECT_EQ(f.Errors() - errors, 1);
  EXPECT_EQ(f.Successes() - successes, 0);
  // Now the ID matches: errors stay at 1 above the start and successes rise from 0 to 1.
  EXPECT_FALSE(opts->ClientTLSConfig(stranger.id).verify_peer(stranger.RawChain(), {}));
  EXPECT_EQ(f.Errors() - errors, 1);
  EXPECT_EQ(f.Successes() - successes, 1);
}

TEST(ExtensionMap, TheCAsExtensionWins) {
  auto ca = Must(tlsfixture::NewCA());
  // The leaf carries value 9 under the same OID for which its CA carries 0. The chain is read leaf
  // first, so the CA's entry replaces the leaf's and the map ends with 0.
  auto leaf = Must(ca.NewIdentity({pkcrypto::Extension{std::string(extensions::kIdentityVersionExtId), false, {9}}}));
  ExtensionMap m = NewExtensionsMap(leaf.Chain());
  ASSERT_EQ(m.count(std::string(extensions::kIdentityVersionExtId)), 1u);
  EXPECT_EQ(m.at(std::string(extensions::kIdentityVersionExtId)).value, io::Bytes{0});

  extensions::HandlerFuncMap handlers;
  std::vector<std::string> seen;
  const kuvra::Error refused = kuvra::Error::New("refused");
  // The middle handler refuses, so the first must leave its mark in seen and the third must not.
  handlers[std::string(extensions::kIdentityVersionExtId)] = {
      [&](const pkcrypto::Extension& e, const auto&) {
        seen.push_back("first " + std::to_string(e.value.at(0)));
        return kuvra::Error();
      },
      [&](const pkcrypto::Extension&, const auto&) { return refused; },
      [&](const pkcrypto::Extension&, const auto&) {
        seen.push_back("never");
        return kuvra::Error();
      }};
  // The chain has no extension under this OID. Handlers are looked up from the extensions found,
  // so this one is not called and its error must not appear.
  handlers["1.2.3.4"] = {[&](const pkcrypto::Extension&, const auto&) { return kuvra::Error::New("not carried"); }};
  kuvra::Error handled = HandleExtensions(m, handlers, {leaf.Chain()});
  // The result must match both the outer class and the handler's own error, so wrapping keeps the
  // cause.
  EXPECT_THAT(handled, errmatch::HasClass(kTlsOptsError));
  EXPECT_THAT(handled, errmatch::IsError(refused));
  // Also shows that the handler received the CA's value 0 rather than the leaf's 9.
  EXPECT_EQ(seen, std::vector<std::string>{"first 0"});
}

}  // namespace
}  // namespace kuvra::pkg::peertls::tlsopts
