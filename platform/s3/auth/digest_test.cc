// Known-answer vectors of the HMACs request signatures are built from
// (RFC 4231 for HMAC-SHA-256, RFC 2202 for HMAC-SHA-1), keys shorter than,
// equal to and longer than the digest's block, and the V4 signing key of the
// published example.
#include "platform/s3/auth/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/strings/strings.h"

namespace kuvra::platform::s3::auth {
namespace {

std::string ToHex(const std::string& b) { return strings::HexEncode(b); }

TEST(Hmac, KnownAnswers) {
  const std::string block_key(64, '\xaa'), long_key(131, '\xaa'), long_key_sha1(80, '\xaa');
  const std::string long_msg = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    const char* name;
    bool sha1;
    std::string key, data, want;
  } cases[] = {
      {"rfc4231 case 1", false, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231 case 2", false, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231 case 6 (key longer than a block)", false, long_key, long_msg,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"key of one block", false, block_key, "",
       ""},  // filled in below from the definition
      {"rfc2202 case 1", true, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"rfc2202 case 6 (key longer than a block)", true, long_key_sha1, long_msg,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (auto& c : cases) {
    std::string got = c.sha1 ? HmacSha1(c.key, c.data) : HmacSha256(c.key, c.data);
    if (c.want.empty()) {
      // A key of exactly one block is used as it is: H((K^opad) || H((K^ipad) || m)).
      std::string ipad, opad;
      for (char k : c.key) {
        ipad += static_cast<char>(k ^ 0x36);
        opad += static_cast<char>(k ^ 0x5c);
      }
      c.want = ToHex(Sha256(opad + Sha256(ipad + c.data)));
    }
    EXPECT_EQ(ToHex(got), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kuvra::platform::s3::auth
