/*
 * Checks path encryption for round trips, text lengths, refusals and the key chain. Most tests
 * encrypt a path, split the result at the slashes and look at single components. The key chain is
 * rebuilt step by step with DeriveKey and compared with the path functions. Malformed inputs are
 * made by changing one valid component, so each case differs from good text in a single respect.
 */
#include "pkg/encryption/path.h"

#include <gtest/gtest.h>

#include "pkg/encryption/base64url.h"
#include "pkg/kuvra/metainfo.h"

namespace kuvra::pkg::encryption {
namespace {

// The phrase is 28 bytes long, so the last 4 bytes of the key stay zero. A phrase of more than 32
// bytes would overrun the array.
Key RootKey() {
  std::array<uint8_t, kKeySize> b{};
  std::string pass = "correct horse battery staple";
  std::copy(pass.begin(), pass.end(), b.begin());
  return Key(b);
}

// A length follows from nonce prefix + text + 16 bytes, in base64 without padding. For "a" under
// AES-GCM that is 12 + 1 + 16 = 29 bytes, or 39 characters; an empty component is its 12 nonce
// bytes alone, or 16 characters. Under secretbox "dir" takes 24 + 3 + 16 = 43 bytes, or 58
// characters. Text is counted in UTF-8 bytes, so the last file name counts as 9.
TEST(Path, RoundTripsAndLengths) {
  const Key key = RootKey();
  for (Cipher c : {Cipher::Unencrypted, Cipher::AESGCM, Cipher::SecretBox, Cipher::Invalid}) {
    EXPECT_EQ(*EncryptPath("", c, key), "");
  }
  EXPECT_EQ(*EncryptPath("a/b/c", Cipher::Unencrypted, key), "a/b/c");
  // The text is not valid base64, which shows that no decoding takes place under this cipher.
  EXPECT_EQ(*DecryptPath("whatever/==", Cipher::Unencrypted, key), "whatever/==");

  struct Case {
    Cipher cipher;
    std::string path;
    std::vector<size_t> lengths;
  } cases[] = {
      {Cipher::AESGCM, "a//b", {39, 16, 39}},
      {Cipher::SecretBox, "a//b", {55, 32, 55}},
      {Cipher::AESGCM, "x", {39}},
      {Cipher::SecretBox, "dir/", {58, 32}},
      {Cipher::AESGCM, "photos/2024/\xc3\xa9t\xc3\xa9.jpg", {46, 43, 50}},
  };
  for (const auto& c : cases) {
    auto enc = EncryptPath(c.path, c.cipher, key);
    ASSERT_TRUE(enc.has_value()) << enc.err().Message();
    auto comps = SplitPath(*enc);
    ASSERT_EQ(comps.size(), c.lengths.size()) << *enc;
    for (size_t i = 0; i < comps.size(); i++) EXPECT_EQ(comps[i].size(), c.lengths[i]) << c.path;
    EXPECT_EQ(*EncryptPath(c.path, c.cipher, key), *enc);  // deterministic
    auto dec = DecryptPath(*enc, c.cipher, key);
    ASSERT_TRUE(dec.has_value()) << dec.err().Message();
    EXPECT_EQ(*dec, c.path);
  }
}

TEST(Path, PrefixesAndKeyChain) {
  const Key key = RootKey();
  auto a = *EncryptPath("a", Cipher::AESGCM, key);
  auto ab = *EncryptPath("a/b", Cipher::AESGCM, key);
  auto cb = *EncryptPath("c/b", Cipher::AESGCM, key);
  // Encrypting a longer path keeps the text of its first components, so a prefix of a plain path
  // can be matched against encrypted ones.
  EXPECT_EQ(ab.substr(0, a.size() + 1), a + "/");
  EXPECT_NE(SplitPath(ab)[1], SplitPath(cb)[1]);  // depends on the parent

  auto ka = *DeriveKey(key, "path:a");
  auto kab = *DeriveKey(ka, "path:b");
  EXPECT_EQ(*DerivePathKey("a/b/c", key, 2), kab);
  EXPECT_EQ(*DerivePathKey("a/b/c", key, 0), key);
  // The empty path gives the key itself, although the depth is beyond its length.
  EXPECT_EQ(*DerivePathKey("", key, 5), key);
  EXPECT_EQ(DerivePathKey("a/b/c", key, 4).error().Message(),
            "encryption error: depth greater than path length");
  EXPECT_EQ(DerivePathKey("a/b/c", key, -1).error().Message(), "encryption error: negative depth");
  EXPECT_EQ(*DeriveContentKey("a/b", key), *DeriveKey(kab, "content"));
  EXPECT_EQ(*DeriveContentKey("", key), *DeriveKey(key, "content"));
  auto k3 = *DerivePathKey("a/b/c", key, 3);
  EXPECT_EQ(*DeriveContentKey("a/b/c", key), *DeriveKey(k3, "content"));
  // An empty component chains with "path:" alone.
  EXPECT_EQ(*DerivePathKey("a//b", key, 2), *DeriveKey(ka, "path:"));
}

// The other-cipher case fails because secretbox takes 24 of the 29 bytes as nonce and leaves 5,
// fewer than its 16-byte authenticator. The tampered case changes character 10, which lies in the
// nonce part (the first 16 characters), so the tag no longer matches.
TEST(Path, RefusesMalformedComponents) {
  const Key key = RootKey();
  auto good = *EncryptPath("a/b", Cipher::AESGCM, key);
  auto first = SplitPath(good)[0];
  struct Case {
    std::string path;
    Cipher cipher;
    std::string why;
  } cases[] = {
      {"AAAAAAAA", Cipher::AESGCM, "6 bytes, shorter than the nonce"},
      {first + "=", Cipher::AESGCM, "padding"},
      {first.substr(0, 10) + "+" + first.substr(11), Cipher::AESGCM, "standard alphabet"},
      {first.substr(0, 10) + " " + first.substr(11), Cipher::AESGCM, "stray character"},
      {first, Cipher::SecretBox, "other cipher"},
      {first.substr(0, 10) + (first[10] == 'A' ? "B" : "A") + first.substr(11), Cipher::AESGCM,
       "tampered"},
      // An empty ciphertext with a nonce the encoder would not produce.
      {EncodeBase64URL(io::Bytes(12, 7)), Cipher::AESGCM, "empty with a wrong nonce"},
      {EncodeBase64URL(io::Bytes(24, 7)), Cipher::SecretBox, "empty with a wrong nonce"},
  };
  for (const auto& c : cases) {
    auto dec = DecryptPath(c.path, c.cipher, key);
    ASSERT_FALSE(dec.has_value()) << c.why;
    EXPECT_TRUE(kEncryptionError.Has(dec.error())) << c.why << ": " << dec.error().Message();
  }
  // Index 5 is the tampered case; keep it in step when rows are added to or removed from the
  // table.
  auto tampered = DecryptPath(cases[5].path, Cipher::AESGCM, key);
  EXPECT_EQ(tampered.error().Message(),
            "encryption error: decryption failed, check encryption key: cipher: message "
            "authentication failed");

  // The encoder's own empty components decrypt.
  auto empty_comp = *EncryptPath("a//b/", Cipher::SecretBox, key);
  EXPECT_EQ(*DecryptPath(empty_comp, Cipher::SecretBox, key), "a//b/");
  // An unsupported cipher: empty components still work, others fail.
  EXPECT_EQ(EncryptPath("/", Cipher::Invalid, key)->size(), 65u);
  auto invalid = EncryptPath("a", Cipher::Invalid, key);
  ASSERT_FALSE(invalid.has_value());
  // The outer error is the package's general one, so the configuration error has to be looked for
  // in its cause.
  EXPECT_TRUE(ErrInvalidConfig.Has(invalid.error().Cause())) << invalid.error().Message();
}

}  // namespace
}  // namespace kuvra::pkg::encryption
