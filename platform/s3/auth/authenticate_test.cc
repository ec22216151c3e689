// Requests signed by botocore (testdata/gen_fixtures.py) must verify, and
// every change to what they signed must not.
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/s3/auth/digest.h"
#include "platform/s3/auth/request.h"
#include "platform/s3/auth/test_util.h"

namespace kuvra::platform::s3::auth {
namespace {

using testing::Code;
using testing::FixtureRequest;

// Runs recorded signed requests through Authenticate, first untouched and then with one thing
// changed at a time. The fixtures are loaded once and shared, so each test copies a request before
// editing it, and the helpers reduce a result to its S3 code. The case names carry meaning: their
// prefixes tell the tests which scheme to expect and which changes that scheme can notice. Besides
// refusals, the tests pin the exact codes, which depend on the order of checks in Authenticate.
const testing::Fixture& Signed() {
  static const testing::Fixture f = testing::LoadFixture("testdata/signed_requests.json");
  return f;
}

bool IsPresigned(const FixtureRequest& r) { return r.name.starts_with("presign-"); }

// Gives "" when the request verifies, so that acceptance and each refusal can be compared in the
// same way. The offset moves the server clock by that many seconds relative to the recorded
// request.
std::string AuthCode(const FixtureRequest& r, const Credentials& creds, int64_t offset = 0) {
  auto res = Authenticate(r.View(), creds, r.Now(offset));
  return res ? "" : Code(res.error());
}

TEST(Authenticate, BotocoreRequestsVerify) {
  // With an empty list the loops in these tests would pass without checking anything.
  ASSERT_FALSE(Signed().cases.empty());
  for (const auto& r : Signed().cases) {
    SCOPED_TRACE(r.name);
    auto res = Authenticate(r.View(), Signed().creds, r.Now());
    // A fixture with a non-empty expect is a request that must be refused with that code. The
    // other tests skip these, since a change to them would prove nothing.
    if (!r.expect.empty()) {
      EXPECT_EQ(Code(res.error()), r.expect);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->access_key, Signed().creds.access_key);
    // Names starting with neither V4 prefix count as V2, which includes the "presign-default"
    // cases.
    bool v4 = r.name.starts_with("v4") || r.name.starts_with("presign-v4");
    Scheme want = v4 ? (IsPresigned(r) ? Scheme::kV4Presigned : Scheme::kV4Header)
                     : (IsPresigned(r) ? Scheme::kV2Presigned : Scheme::kV2Header);
    EXPECT_EQ(res->scheme, want);
    if (want == Scheme::kV4Presigned) {
      // These URLs carry no payload hash of their own, so the fallback in V4Presigned supplies
      // this value.
      EXPECT_EQ(res->content_sha256, "UNSIGNED-PAYLOAD");
    }

    // The body passes its checks (x-amz-content-sha256, Content-MD5) and
    // the reader reports its MD5.
    testing::PieceReader raw(r.body, 1000);
    auto body = NewBodyReader(raw, *res, r.View(), static_cast<int64_t>(r.body.size()));
    ASSERT_TRUE(body) << body.error().Message();
    // 333 does not divide 1000, so the reads do not line up with the pieces of the raw body.
    auto got = testing::Drain(**body, 333);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.data, r.body);
    // The digest covers the whole body only once it has been drained, so this check has to follow
    // the read.
    EXPECT_EQ((*body)->MD5Hex(), testing::Md5Hex(r.body));
  }
}

TEST(Authenticate, WrongKeysAndTampering) {
  const auto& creds = Signed().creds;
  for (const auto& r : Signed().cases) {
    if (!r.expect.empty()) continue;
    SCOPED_TRACE(r.name);
    EXPECT_EQ(AuthCode(r, {creds.access_key, creds.secret_key + "x"}), "SignatureDoesNotMatch");
    // The secret is still right here, which shows that the key id is checked by itself and before
    // the signature.
    EXPECT_EQ(AuthCode(r, {"AKIAOTHER", creds.secret_key}), "InvalidAccessKeyId");

    FixtureRequest t = r;
    t.path += "x";
    EXPECT_EQ(AuthCode(t, creds), "SignatureDoesNotMatch") << "path";
    t = r;
    // Picks a method that differs from the recorded one in each case.
    t.method = r.method == "GET" ? "DELETE" : "GET";
    EXPECT_EQ(AuthCode(t, creds), "SignatureDoesNotMatch") << "method";
    t = r;
    // "acl" is a sub-resource, which V2 includes in its string to sign. An ordinary parameter
    // would not do for the V2 cases, because V2 leaves those out.
    t.query += t.query.empty() ? "acl" : "&acl";
    EXPECT_EQ(AuthCode(t, creds), "SignatureDoesNotMatch") << "query";
    t = r;
    for (auto& [name, value] : t.headers) {
      if (name == "host") value = "evil.example:7777";
    }
    // V2 does not sign the Host header itself, so this change is expected to be noticed for V4
    // alone.
    if (!r.name.starts_with("v2") && !r.name.starts_with("presign-v2") && !r.name.starts_with("presign-default")) {
      EXPECT_EQ(AuthCode(t, creds), "SignatureDoesNotMatch") << "host";
    }
    // A signed x-amz-* header changed (V2 signs all of them, V4 those
    // listed, which botocore makes all of them).
    t = r;
    bool changed = false;
    for (auto& [name, value] : t.headers) {
      // Not every request has one of these headers, so changed records whether there is anything
      // to assert.
      if (name.starts_with("x-amz-meta-") || name == "content-md5" || name == "x-amz-content-sha256") {
        value += "1";
        changed = true;
      }
    }
    if (changed) {
      std::string code = AuthCode(t, creds);
      // Two codes are possible because a longer x-amz-content-sha256 fails the form check in
      // V4Header before the signature is compared, while the other headers get as far as the
      // signature.
      EXPECT_TRUE(code == "SignatureDoesNotMatch" || code == "InvalidArgument") << code;
    }
    // An x-amz-* header that the signature does not cover, added to a
    // captured request (turning a PUT into a copy, say), is refused.
    for (const char* added : {"x-amz-copy-source", "x-amz-metadata-directive", "x-amz-meta-added"}) {
      t = r;
      bool present = std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == added; });
      t.headers.push_back({added, "bucket/other"});
      bool v4 = r.name.starts_with("v4") || r.name.starts_with("presign-v4");
      // A second copy of a signed header changes its signed value instead.
      EXPECT_EQ(AuthCode(t, creds), v4 && !present ? "AccessDenied" : "SignatureDoesNotMatch") << added;
    }
  }
}

TEST(Authenticate, ClockSkewAndExpiry) {
  const auto& creds = Signed().creds;
  for (const auto& r : Signed().cases) {
    if (!r.expect.empty()) continue;
    SCOPED_TRACE(r.name);
    if (IsPresigned(r)) {
      // The offset counts from the signing time, so these two lines sit one second either side of
      // the expiry.
      EXPECT_EQ(AuthCode(r, creds, r.expires - 1), "");
      EXPECT_EQ(AuthCode(r, creds, r.expires + 1), "AccessDenied");
      // Only V4 URLs record when they were signed. A V2 URL holds just its end time, so there is
      // no start to test.
      if (r.name.starts_with("presign-v4")) {
        EXPECT_EQ(AuthCode(r, creds, -14 * 60), "");
        EXPECT_EQ(AuthCode(r, creds, -16 * 60), "AccessDenied");  // not valid yet
      }
    } else {
      // 14 and 16 minutes bracket the permitted skew, and both signs are tried because a fast
      // clock must be treated like a slow one.
      EXPECT_EQ(AuthCode(r, creds, 14 * 60), "");
      EXPECT_EQ(AuthCode(r, creds, -14 * 60), "");
      EXPECT_EQ(AuthCode(r, creds, 16 * 60), "RequestTimeTooSkewed");
      EXPECT_EQ(AuthCode(r, creds, -16 * 60), "RequestTimeTooSkewed");
    }
  }
}

// Throws on an unknown name, so a renamed fixture fails the test with a clear text. The reference
// points into the shared static fixtures and stays valid for the whole run.
const FixtureRequest& Case(std::string_view name) {
  for (const auto& r : Signed().cases) {
    if (r.name == name) return r;
  }
  throw std::runtime_error("no fixture " + std::string(name));
}

// Removes all copies of the header before adding the new one, so the request ends up with one
// value, or with none when value is empty. erase returns the next position, which is why the
// iterator advances only on the other branch.
void SetHeader(FixtureRequest& r, const std::string& name, const std::string& value) {
  for (auto it = r.headers.begin(); it != r.headers.end();) {
    it = it->first == name ? r.headers.erase(it) : it + 1;
  }
  if (!value.empty()) r.headers.emplace_back(name, value);
}

std::string Authz(const FixtureRequest& r) {
  for (const auto& [n, v] : r.headers) {
    if (n == "authorization") return v;
  }
  return "";
}

TEST(Authenticate, MalformedRequests) {
  const auto& creds = Signed().creds;
  const FixtureRequest& v4 = Case("v4-us-east-1-put-plain");
  const FixtureRequest& v2 = Case("v2-us-east-1-put-plain");
  const FixtureRequest& pre = Case("presign-v4-get-plain");
  std::string a4 = Authz(v4);
  // Replaces the first occurrence. If the text is not found, the request stays as it was,
  // verifies, and makes its row fail, so an outdated pattern does not go unnoticed.
  auto replaced = [](std::string s, std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Row {
    std::string what;
    FixtureRequest base;
    std::string header, value;  // header to set ("" value removes it)
    std::string query;          // replaces the query when not empty
    std::string code;
  };
  // Each row spoils one part of a request that otherwise verifies, so the code can be traced to
  // that part. In "credential date", for instance, the credential says 20240310 while x-amz-date
  // still says 20240309, and V4Header stops before it looks at the signature.
  std::vector<Row> rows = {
      {"anonymous", v4, "authorization", "", "", "AccessDenied"},
      {"unknown scheme", v4, "authorization", "Bearer abc", "", "InvalidArgument"},
      {"no fields", v4, "authorization", "AWS4-HMAC-SHA256 ", "", "AuthorizationHeaderMalformed"},
      {"no signature", v4, "authorization", a4.substr(0, a4.find(", Signature")), "",
       "AuthorizationHeaderMalformed"},
      {"short credential", v4, "authorization", replaced(a4, "/us-east-1/s3/aws4_request", "/s3"), "",
       "AuthorizationHeaderMalformed"},
      {"bad terminator", v4, "authorization", replaced(a4, "aws4_request", "aws5_request"), "",
       "AuthorizationHeaderMalformed"},
      {"credential date", v4, "authorization", replaced(a4, "/20240309/", "/20240310/"), "",
       "AuthorizationHeaderMalformed"},
      {"short signature", v4, "authorization", a4.substr(0, a4.size() - 2), "", "AuthorizationHeaderMalformed"},
      {"host unsigned", v4, "authorization", replaced(a4, "host;", ""), "", "AccessDenied"},
      {"no date", v4, "x-amz-date", "", "", "AccessDenied"},
      {"garbled date", v4, "x-amz-date", "2024-03-09 12:30:45", "", "AccessDenied"},
      {"date out of clock range", v4, "x-amz-date", "10120309T123045Z", "", "AccessDenied"},
      {"v2 date out of clock range", v2, "date", "Sat, 09 Mar 9999 12:30:45 GMT", "", "AccessDenied"},
      {"no content sha256", v4, "x-amz-content-sha256", "", "", "InvalidRequest"},
      {"bad content sha256", v4, "x-amz-content-sha256", "abc", "", "InvalidArgument"},
      {"other region signature", v4, "authorization", replaced(a4, "us-east-1", "us-west-2"), "",
       "SignatureDoesNotMatch"},
      {"v2 no colon", v2, "authorization", "AWS abc", "", "AuthorizationHeaderMalformed"},
      {"v2 bad base64", v2, "authorization", "AWS " + creds.access_key + ":***", "", "SignatureDoesNotMatch"},
      {"v2 no date", v2, "date", "", "", "AccessDenied"},
      {"presign missing params", pre, "", "", "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date=20240309T123045Z",
       "AuthorizationQueryParametersError"},
      {"presign other algorithm", pre, "", "", replaced(pre.query, "AWS4-HMAC-SHA256", "AWS4-ECDSA-P256-SHA256"),
       "InvalidArgument"},
      {"presign bad expires", pre, "", "", replaced(pre.query, "X-Amz-Expires=3600", "X-Amz-Expires=-1"),
       "AuthorizationQueryParametersError"},
      {"presign tampered expires", pre, "", "", replaced(pre.query, "X-Amz-Expires=3600", "X-Amz-Expires=3601"),
       "SignatureDoesNotMatch"},
      {"v2 presign missing expires", Case("presign-v2-get-plain"), "", "", "AWSAccessKeyId=AKIAKUVRATESTKEY0001",
       "AccessDenied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FixtureRequest r = row.base;
    if (!row.header.empty()) SetHeader(r, row.header, row.value);
    if (!row.query.empty()) r.query = row.query;
    auto res = Authenticate(r.View(), creds, r.Now());
    ASSERT_FALSE(res);
    EXPECT_EQ(Code(res.error()), row.code) << res.error().Message();
    const auto* api = apierror::Of(res.error());
    ASSERT_NE(api, nullptr);
    // The status follows from the code: the four codes named here answer 400, and the remaining
    // ones in the table answer 403.
    EXPECT_EQ(api->status, row.code == "AuthorizationHeaderMalformed" || row.code == "InvalidArgument" ||
                                   row.code == "InvalidRequest" || row.code == "AuthorizationQueryParametersError"
                               ? 400
                               : 403);
  }
}

// A presigned URL lives 1 second up to a week; values outside are refused
// with S3's texts before the signature is looked at, values inside reach the
// signature check (which fails, since the value is signed).
TEST(Authenticate, PresignExpiryBounds) {
  const auto& creds = Signed().creds;
  const FixtureRequest& pre = Case("presign-v4-get-plain");
  // The rows sit on both sides of each limit: 0 and 1 at the bottom, 604800 (7 * 86400 seconds)
  // and 604801 at the top. The 20-digit values do not fit in 64 bits and must give the same texts
  // as the ordinary values outside the range.
  struct Row {
    std::string expires;
    std::string code, message;
  } rows[] = {
      {"-1", "AuthorizationQueryParametersError", "X-Amz-Expires must be non-negative"},
      {"0", "AuthorizationQueryParametersError", "X-Amz-Expires must be non-negative"},
      {"-99999999999999999999", "AuthorizationQueryParametersError", "X-Amz-Expires must be non-negative"},
      {"604801", "AuthorizationQueryParametersError",
       "X-Amz-Expires must be less than a week (in seconds) that is; 604800 seconds"},
      {"99999999999999999999", "AuthorizationQueryParametersError",
       "X-Amz-Expires must be less than a week (in seconds) that is; 604800 seconds"},
      {"abc", "AuthorizationQueryParametersError", "X-Amz-Expires should be a number"},
      {"", "AuthorizationQueryParametersError", "X-Amz-Expires should be a number"},
      {"1.5", "AuthorizationQueryParametersError", "X-Amz-Expires should be a number"},
      {"1", "SignatureDoesNotMatch", ""},
      {"604800", "SignatureDoesNotMatch", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expires);
    FixtureRequest r = pre;
    size_t at = r.query.find("X-Amz-Expires=3600");
    // Without this check a fixture signed with another expiry would make replace throw instead of
    // failing with a useful position.
    ASSERT_NE(at, std::string::npos);
    r.query.replace(at, std::string("X-Amz-Expires=3600").size(), "X-Amz-Expires=" + row.expires);
    // The clock is at the signing time, so even a lifetime of 1 second has not run out and the row
    // reaches the signature check.
    auto res = Authenticate(r.View(), creds, r.Now());
    ASSERT_FALSE(res);
    const auto* api = apierror::Of(res.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->code, row.code);
    // Rows that fail at the signature leave the message empty, since the expiry texts do not apply
    // to them.
    if (!row.message.empty()) {
      EXPECT_EQ(api->message, row.message);
      EXPECT_EQ(api->status, 400);
    }
  }
}

// botocore signs the path in canonical form; the same key sent with
// characters left unescaped ("!", "*", "(", ")") names the same bytes and
// verifies too.
TEST(Authenticate, PathAsSent) {
  const FixtureRequest& r = Case("v4-get-key-specials");
  FixtureRequest t = r;
  std::string& p = t.path;
  for (auto [from, to] : {std::pair{"%21", "!"}, {"%2A", "*"}, {"%28", "("}, {"%29", ")"}}) {
    // Each escape is three characters long and its first occurrence is replaced; one that the path
    // lacks is passed over.
    size_t at = p.find(from);
    if (at != std::string::npos) p.replace(at, 3, to);
  }
  // Makes sure at least one character was really unescaped; otherwise the next line would just
  // verify the recorded request again.
  ASSERT_NE(t.path, r.path);
  // This passes because CheckV4 re-encodes the path before comparing, which brings back the
  // escaped text that was signed.
  EXPECT_EQ(AuthCode(t, Signed().creds), "");
}

}  // namespace
}  // namespace kuvra::platform::s3::auth
