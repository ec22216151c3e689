/*
 * Checks the block transformers, the whole-buffer ciphers, key handling, nonce arithmetic, size
 * calculation and URL-safe base64. Expected values come from published vectors, from tables worked
 * out by hand, or from direct OpenSSL and libsodium calls that bypass the package. The helpers at
 * the top build keys, nonces and repeatable data from small inputs, and the tests share no state,
 * so they can run in any order.
 */
#include "pkg/encryption/encryption.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <random>

#include <gtest/gtest.h>

#include "pkg/encryption/base64url.h"

namespace kuvra::pkg::encryption {
namespace {

// Reads two hex digits per byte. An odd digit at the end is ignored, and std::stoi throws when a
// pair does not start with a hex digit.
io::Bytes Hex(std::string_view h) {
  io::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Key KeyOf(uint8_t fill) {
  std::array<uint8_t, kKeySize> b;
  b.fill(fill);
  return Key(b);
}

// Sets the leading bytes and leaves the rest at their default. The list must not be longer than a
// nonce, because std::copy does not check the room.
Nonce NonceOf(std::initializer_list<uint8_t> head) {
  Nonce n;
  std::copy(head.begin(), head.end(), n.Raw().begin());
  return n;
}

// The standard fixes the output of std::mt19937 for a given seed, so the same n and seed give the
// same bytes on every platform and a failure can be repeated.
io::Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  io::Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// Both ciphers add 16 bytes to a block, so an encrypted block of 1024 holds 1008 plaintext bytes
// and 17 is the smallest size that still holds one. The unencrypted rows use 0 and -5 to show that
// the no-op transformer ignores the block size.
TEST(Transformers, BlockSizesAndRefusals) {
  struct Case {
    Cipher cipher;
    int block;
    int enc_in, enc_out;
    std::string err;
  } cases[] = {
      {Cipher::AESGCM, 1024, 1008, 1024, ""},
      {Cipher::SecretBox, 1024, 1008, 1024, ""},
      {Cipher::AESGCM, 17, 1, 17, ""},
      {Cipher::SecretBox, 17, 1, 17, ""},
      {Cipher::Unencrypted, 0, 1, 1, ""},
      {Cipher::Unencrypted, -5, 1, 1, ""},
      {Cipher::AESGCM, 16, 0, 0, "invalid encryption configuration: encrypted block size 16 too small"},
      {Cipher::SecretBox, 16, 0, 0, "invalid encryption configuration: encrypted block size 16 too small"},
      {Cipher::Invalid, 1024, 0, 0, "invalid encryption configuration: encryption type 3 is not supported"},
  };
  for (const auto& c : cases) {
    auto enc = NewEncrypter(c.cipher, Key(), Nonce(), c.block);
    auto dec = NewDecrypter(c.cipher, Key(), Nonce(), c.block);
    if (!c.err.empty()) {
      ASSERT_FALSE(enc.has_value());
      ASSERT_FALSE(dec.has_value());
      EXPECT_EQ(enc.error().Message(), c.err);
      EXPECT_TRUE(ErrInvalidConfig.Has(dec.error()));
      // There is no transformer to ask for sizes after a refusal, so the checks below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(enc.has_value()) << enc.err().Message();
    EXPECT_EQ((*enc)->InBlockSize(), c.enc_in);
    EXPECT_EQ((*enc)->OutBlockSize(), c.enc_out);
    // A decrypter takes in what the encrypter puts out, so its two sizes are the same pair
    // swapped.
    EXPECT_EQ((*dec)->InBlockSize(), c.enc_out);
    EXPECT_EQ((*dec)->OutBlockSize(), c.enc_in);
  }
}

TEST(Nonces, Increment) {
  Nonce all_ff;
  all_ff.Raw().fill(0xff);
  // Each byte goes from 0xff to 0 and carries into the next. The carry out of the last byte has
  // nowhere to go, which gives the true result, and the nonce wraps to zero.
  auto t = Increment(all_ff, 1);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(*t);
  EXPECT_TRUE(all_ff.IsZero());

  Nonce n = NonceOf({255, 7});
  Nonce before = n;
  EXPECT_FALSE(*Increment(n, 0));
  EXPECT_EQ(n, before);
  // Byte 0 goes from 255 to 0 and carries, so byte 1 goes from 7 to 8. This fits in the nonce,
  // hence the false result.
  EXPECT_FALSE(*Increment(n, 1));
  EXPECT_EQ(n.Raw()[0], 0);
  EXPECT_EQ(n.Raw()[1], 8);
  // The two low bytes of 0x10000 are zero, so bytes 0 and 1 keep their values and only byte 2
  // grows, showing that larger amounts are spread over the bytes in little-endian order.
  EXPECT_FALSE(*Increment(n, 0x10000));
  EXPECT_EQ(n.Raw()[2], 1);

  auto neg = Increment(n, -1);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().Message(), "encryption error: amount was negative");
}

// Block b of a transformer equals the raw cipher under the starting nonce
// plus b: computed here byte by byte without the package's nonce helper.
TEST(Transformers, BlocksMatchTheRawCiphersUnderTheirNonces) {
  const Key key = KeyOf(0x42);
  // The GCM part (bytes 0-11) is about to carry out of byte 11.
  Nonce start;
  for (int i = 0; i < 12; i++) start.Raw()[i] = 0xff;
  // Bytes 0-11 now hold 2^96 - 2 in little-endian order, so block 1 gives the largest 12-byte
  // value and block 2 wraps to zero.
  start.Raw()[0] = 0xfe;
  // A marker beyond the GCM nonce: it must have no effect on the AES-GCM blocks, but it takes the
  // carry in the secretbox ones.
  start.Raw()[12] = 0x99;
  const io::Bytes plain = Random(48, 5);

  auto gcm = *NewEncrypter(Cipher::AESGCM, key, start, 64);
  // Block 300 also checks an amount wider than one byte: 2^96 - 2 + 300 wraps to 298, or bytes
  // 0x2a, 0x01 and then zeros.
  for (int64_t b : {0, 1, 2, 300}) {
    io::Bytes got;
    ASSERT_FALSE(gcm->Transform(got, plain, b));
    // start + b over 12 bytes mod 2^96.
    AESGCMNonce want_nonce;
    unsigned carry = static_cast<unsigned>(b);
    for (int i = 0; i < 12; i++) {
      // Adds the lowest byte of what is left. The rest moves down by one byte together with the
      // carry of this sum, and whatever remains after the last byte is dropped, which is the
      // expected wrap-around.
      unsigned v = start.Raw()[i] + (carry & 0xff);
      carry = (carry >> 8) + (v >> 8);
      want_nonce[i] = static_cast<uint8_t>(v);
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Room for the ciphertext, which is as long as the plaintext in GCM, followed by the 16-byte
    // tag.
    io::Bytes want(plain.size() + 16);
    int len = 0;
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.Raw().data(), want_nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx, want.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, want.data() + len, &len);
    // The tag can be fetched only after the final call, and it goes right behind the ciphertext as
    // in the package's own form.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, want.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(got, want) << "gcm block " << b;
  }

  auto box = *NewEncrypter(Cipher::SecretBox, key, start, 64);
  // All 24 bytes count here. Block 2 clears bytes 0-11 and carries into byte 12, turning 0x99 into
  // 0x9a; a counter limited to 12 bytes would fail this. Block 70000 needs three bytes of the
  // amount.
  for (int64_t b : {0, 2, 70000}) {
    io::Bytes got;
    ASSERT_FALSE(box->Transform(got, plain, b));
    std::array<uint8_t, 24> want_nonce;
    unsigned carry = static_cast<unsigned>(b);
    for (int i = 0; i < 24; i++) {
      unsigned v = start.Raw()[i] + (carry & 0xff);
      carry = (carry >> 8) + (v >> 8);
      want_nonce[i] = static_cast<uint8_t>(v);
    }
    // Secretbox: authenticator first, then the XSalsa20 ciphertext, which is
    // the message xor the key stream from its byte 32 on.
    io::Bytes stream(32 + plain.size(), 0);
    crypto_stream_xsalsa20(stream.data(), stream.size(), want_nonce.data(), key.Raw().data());
    io::Bytes ct(plain.size());
    for (size_t i = 0; i < plain.size(); i++) ct[i] = plain[i] ^ stream[32 + i];
    io::Bytes mac(16);
    // The first 32 bytes of the key stream serve as the one-time authenticator key, which is why
    // the message starts at byte 32. The authenticator covers the ciphertext, not the plaintext.
    crypto_onetimeauth(mac.data(), ct.data(), ct.size(), stream.data());
    io::Bytes want = mac;
    want.insert(want.end(), ct.begin(), ct.end());
    EXPECT_EQ(got, want) << "secretbox block " << b;
  }

  io::Bytes out;
  // A negative block number must be refused rather than be turned into a huge unsigned amount.
  EXPECT_EQ(gcm->Transform(out, plain, -1).Message(), "encryption error: amount was negative");
}

TEST(WholeBuffers, KnownAnswersAndRoundTrips) {
  // AES-256-GCM, zero key and nonce, 16 zero bytes (the NIST test vector).
  auto nist = EncryptAESGCM(io::Bytes(16), Key().Raw(), AESGCMNonce{});
  ASSERT_TRUE(nist.has_value());
  EXPECT_EQ(*nist, Hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));

  const Key key = KeyOf(7);
  const Nonce nonce = NonceOf({1, 2, 3});
  for (Cipher c : {Cipher::Unencrypted, Cipher::AESGCM, Cipher::SecretBox}) {
    // Lengths on both sides of the 16-byte AES block, plus one of many blocks that is not a
    // multiple of 16.
    for (size_t len : {1, 15, 16, 1000}) {
      io::Bytes data = Random(len, static_cast<uint32_t>(len));
      auto enc = Encrypt(data, c, key, nonce);
      ASSERT_TRUE(enc.has_value());
      EXPECT_EQ(enc->size(), len + (c == Cipher::Unencrypted ? 0 : 16));
      auto dec = Decrypt(*enc, c, key, nonce);
      ASSERT_TRUE(dec.has_value()) << dec.err().Message();
      EXPECT_EQ(*dec, data);
    }
  }
  // Empty input is answered before the cipher is looked at, so even the unsupported cipher
  // succeeds; with one byte of data it fails below.
  for (Cipher c : {Cipher::Unencrypted, Cipher::AESGCM, Cipher::SecretBox, Cipher::Invalid}) {
    EXPECT_TRUE(Encrypt({}, c, key, nonce)->empty());
    EXPECT_TRUE(Decrypt({}, c, key, nonce)->empty());
  }
  EXPECT_EQ(Encrypt(io::Bytes{1}, Cipher::Invalid, key, nonce).error().Message(),
            "invalid encryption configuration: encryption type 3 is not supported");

  // The primitive refuses empty input, unlike Decrypt, which returns an empty result for it.
  EXPECT_EQ(DecryptAESGCM({}, key.Raw(), AESGCMNonce{}).error().Message(),
            "encryption error: empty cipher data");
  auto sealed = *Encrypt(io::AsBytes("secret"), Cipher::AESGCM, key, nonce);
  auto wrong = Decrypt(sealed, Cipher::AESGCM, KeyOf(8), nonce);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "decryption failed, check encryption key: cipher: message authentication failed");
  EXPECT_TRUE(ErrDecryptFailed.Has(wrong.error()));
  // Ten bytes cannot hold the 16-byte authenticator. The message has no cause behind it, unlike
  // the AES-GCM one above.
  auto short_box = DecryptSecretBox(io::Bytes(10), key.Raw(), nonce.Raw());
  ASSERT_FALSE(short_box.has_value());
  EXPECT_EQ(short_box.error().Message(), "decryption failed, check encryption key");
}

TEST(Keys, EncryptDecryptAndDerive) {
  const Key key = KeyOf(1), content = KeyOf(0xaa);
  const Nonce nonce = NonceOf({9});
  for (Cipher c : {Cipher::AESGCM, Cipher::SecretBox}) {
    auto enc = EncryptKey(content, c, key, nonce);
    ASSERT_TRUE(enc.has_value());
    // 32 key bytes plus the 16-byte tag or authenticator.
    EXPECT_EQ(enc->size(), 48u);
    EXPECT_EQ(*DecryptKey(*enc, c, key, nonce), content);
  }
  // A 20-byte plaintext fills the first 20 bytes of the key only.
  io::Bytes twenty(20, 0x5c);
  // Uses Encrypt directly, since EncryptKey takes whole keys only and could not produce so short a
  // plaintext.
  auto enc20 = *Encrypt(twenty, Cipher::AESGCM, key, nonce);
  auto k20 = DecryptKey(enc20, Cipher::AESGCM, key, nonce);
  ASSERT_TRUE(k20.has_value());
  for (size_t i = 0; i < kKeySize; i++) EXPECT_EQ(k20->Raw()[i], i < 20 ? 0x5c : 0) << i;
  EXPECT_FALSE(DecryptKey(enc20, Cipher::AESGCM, KeyOf(2), nonce).has_value());

  // HMAC-SHA512 (a 20-byte key of 0x0b padded with zeros is the same HMAC
  // key as the published test case's), first 32 bytes.
  std::array<uint8_t, kKeySize> kb{};
  std::fill(kb.begin(), kb.begin() + 20, 0x0b);
  auto derived = DeriveKey(Key(kb), "Hi There");
  ASSERT_TRUE(derived.has_value());
  auto want = Hex("87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde");
  EXPECT_EQ(io::Bytes(derived->Raw().begin(), derived->Raw().end()), want);
}

// At least 4 bytes of padding are counted, so 1004 bytes just fill a 1008-byte block and 1005 need
// a second one. Unencrypted blocks are one byte, so 100 becomes 104. In the second table, offset 9
// with length 2 ends at 11 and so touches blocks 0 and 1, and a negative length counts no blocks.
TEST(Sizes, CalcEncryptedSizeAndBlocks) {
  struct Case {
    int64_t size;
    EncryptionScheme scheme;
    int64_t want;
  } cases[] = {
      {0, {Cipher::AESGCM, 1024}, 1024},    {1004, {Cipher::AESGCM, 1024}, 1024},
      {1005, {Cipher::AESGCM, 1024}, 2048}, {1005, {Cipher::SecretBox, 1024}, 2048},
      {100, {Cipher::Unencrypted, 0}, 104},
  };
  for (const auto& c : cases) {
    auto got = CalcEncryptedSize(c.size, c.scheme);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.size;
  }
  EXPECT_TRUE(ErrInvalidConfig.Has(CalcEncryptedSize(10, {Cipher::AESGCM, 16}).error()));
  EXPECT_TRUE(ErrInvalidConfig.Has(CalcEncryptedSize(10, {Cipher::Invalid, 1024}).error()));

  struct Blocks {
    int64_t off, len, bs, first, count;
  } blocks[] = {{0, 0, 10, 0, 0}, {5, 0, 10, 0, 0}, {0, 10, 10, 0, 1}, {0, 11, 10, 0, 2},
                {9, 2, 10, 0, 2}, {10, 10, 10, 1, 1}, {25, -3, 10, 2, 0}, {1000, 20, 1008, 0, 2}};
  for (const auto& b : blocks) {
    auto [first, count] = CalcEncompassingBlocks(b.off, b.len, b.bs);
    EXPECT_EQ(first, b.first) << b.off << "+" << b.len;
    EXPECT_EQ(count, b.count) << b.off << "+" << b.len;
  }
}

// The bytes 0xfb 0xff split into the values 62, 63 and 60, so the last row covers both characters
// in which the URL-safe alphabet differs from the standard one.
TEST(Base64URL, EncodingAndRefusals) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},     {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64URL(io::AsBytes(c.plain)), c.text);
    auto back = DecodeBase64URL(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(io::AsString(*back), c.plain);
  }
  // Padding, the standard alphabet's + and /, and white space are refused. So are the lengths 1
  // and 5, where the last character alone carries 6 bits, too few for a byte.
  for (std::string bad : {"Zg==", "Zm9v=", "Zm+v", "Zm/v", "Zm9 v", "Z", "Zm9vY", "Zm\n9v"}) {
    EXPECT_FALSE(DecodeBase64URL(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kuvra::pkg::encryption
