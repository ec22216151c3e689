/*
 * Checks the identity-version extension from both ends: reading it out of freshly made CA
 * certificates, and passing it through the registered handler. CAWith builds the certificates for
 * the table of reading cases, while the handler test calls the factories' output directly, with no
 * certificate.
 */
#include <gtest/gtest.h>

#include "pkg/kuvra/version_ext.h"
#include <gmock/gmock.h>
#include "testing/errmatch/errmatch.h"

namespace kuvra {
namespace {

namespace peertls = pkg::peertls;

pkcrypto::Certificate CAWith(const std::vector<pkcrypto::Extension>& exts) {
  auto key = *pkcrypto::GeneratePrivateKey();
  auto tmpl = *peertls::CATemplate();
  tmpl.extra_extensions = exts;  // straight in, so that duplicates are possible
  return *peertls::CreateSelfSignedCertificate(key, tmpl);
}

// Only the first matching extension counts: bytes 0 then 7 read as version 0, while 7 then 0 fail
// as unknown.
TEST(IDVersionFromCert, Cases) {
  const std::string id(extensions::kIdentityVersionExtId);
  struct Case {
    std::string name;
    std::vector<pkcrypto::Extension> exts;
    std::string error;  // empty: version 0
  } cases[] = {
      {"no extension", {}, ""},
      {"version 0", {NewVersionExt(*GetIDVersion(kV0))}, ""},
      {"unknown version", {{id, false, {7}}}, "node ID version error: unknown version"},
      {"first of two counts", {{id, false, {0}}, {id, false, {7}}}, ""},
      {"first of two counts (unknown first)", {{id, false, {7}}, {id, false, {0}}},
       "node ID version error: unknown version"},
      {"empty value", {{id, false, {}}}, "node ID version error: empty identity version extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = IDVersionFromCert(CAWith(c.exts));
    // A successful read must give an empty message, which is why the passing cases carry an empty
    // error text.
    EXPECT_EQ(v.err().Message(), c.error);
    if (v) {
      EXPECT_EQ(v->number, kV0);
    }
  }
}

TEST(NewVersionExt, OneNonCriticalByte) {
  auto ext = NewVersionExt(*GetIDVersion(kV0));
  EXPECT_EQ(ext, (pkcrypto::Extension{"2.999.2.1", false, {0}}));
}

// Handlers are grouped by extension ID once options are applied, so the version ID must map to
// exactly one handler.
TEST(AllHandlers, OrderAndVersionHandler) {
  std::vector<std::string> ids;
  for (const auto& f : AllHandlers().Factories()) ids.push_back(f.ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"2.999.1.1", "2.999.1.2", "2.999.1.2", "2.999.2.1"}));

  extensions::Options opts;
  opts.peer_id_versions = "0";
  auto map = AllHandlers().WithOptions(opts);
  const auto& handlers = map.at("2.999.2.1");
  ASSERT_EQ(handlers.size(), 1u);
  // An Error converts to true when it holds a failure, so false means version 0 was accepted.
  EXPECT_FALSE(handlers[0](NewVersionExt(*GetIDVersion(kV0)), {}));
  EXPECT_EQ(handlers[0]({"2.999.2.1", false, {1}}, {}).Message(), "node ID version error: version 1 not in versions 0");
  Error empty = handlers[0]({"2.999.2.1", false, {}}, {});
  EXPECT_THAT(empty, errmatch::HasClass(ErrVersion));
  EXPECT_THAT(empty.Message(), ::testing::HasSubstr("empty"));
}

}  // namespace
}  // namespace kuvra
