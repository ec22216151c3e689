/*
 * Seals pseudo-random data with an encrypter and opens it with the decrypter made from the same
 * key, nonce and encrypted block size, for three ciphers. Short, missing and altered input then
 * goes through the readers, to check both the error and how many bytes come with it. The ranger
 * test puts a recorder under the transform, so it also sees which sealed bytes a plaintext range
 * asks for.
 */
#include "pkg/encryption/transform.h"

#include <random>

#include <gtest/gtest.h>

#include "pkg/encryption/encryption.h"

namespace kuvra::pkg::encryption {
namespace {

io::Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  io::Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

std::unique_ptr<io::ReadCloser> Over(io::Bytes b) { return std::make_unique<io::BytesReader>(std::move(b)); }

Key TestKey() {
  std::array<uint8_t, kKeySize> b;
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i);
  return Key(b);
}

TEST(TransformReader, RoundTripsAndEnds) {
  const Key key = TestKey();
  Nonce nonce;
  // With secretbox the block number is added to the whole little-endian nonce, so 250 here makes
  // blocks 3 to 5 give 253 to 255 and block 6 carry into the next byte.
  nonce.Raw()[0] = 250;
  for (Cipher c : {Cipher::AESGCM, Cipher::SecretBox, Cipher::Unencrypted}) {
    auto enc = *NewEncrypter(c, key, nonce, 64);
    auto dec = *NewDecrypter(c, key, nonce, 64);
    // Sealed blocks of 64 bytes leave 48 for plaintext after the 16 of overhead, so this is 336
    // bytes; the unencrypted cipher has 1-byte blocks and gets 7.
    const io::Bytes plain = Random(enc->InBlockSize() * 7, 1);
    auto sealed = io::ReadAll(*TransformReader(Over(plain), enc, 3));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), static_cast<size_t>(enc->OutBlockSize()) * 7);
    auto opened = io::ReadAll(*TransformReader(Over(*sealed), dec, 3));
    ASSERT_TRUE(opened.has_value()) << opened.err().Message();
    EXPECT_EQ(*opened, plain);
    if (c != Cipher::Unencrypted) {
      // Starting at another block number does not authenticate.
      EXPECT_FALSE(io::ReadAll(*TransformReader(Over(*sealed), dec, 4)).has_value());
    }
  }
}

TEST(TransformReader, ShortSourcesAndFailingBlocks) {
  const Key key = TestKey();
  auto enc = *NewEncrypter(Cipher::AESGCM, key, Nonce(), 1024);
  auto dec = *NewDecrypter(Cipher::AESGCM, key, Nonce(), 1024);
  io::Bytes buf(4096);

  auto empty = TransformReader(Over({}), enc, 0);
  EXPECT_TRUE(empty->Read(buf).err.Is(io::ErrEOF));

  // One and a half blocks: the first block's output, then "unexpected EOF".
  auto half = TransformReader(Over(Random(1008 + 504, 2)), enc, 0);
  auto first = io::ReadFull(*half, io::ByteSpan(buf.data(), 1024));
  EXPECT_FALSE(first.err);
  auto next = half->Read(buf);
  EXPECT_EQ(next.n, 0u);
  EXPECT_TRUE(next.err.Is(io::ErrUnexpectedEOF));

  // Whole blocks missing before the expected size.
  auto sealed = *io::ReadAll(*TransformReader(Over(Random(1008 * 2, 3)), enc, 0));
  // Both sealed blocks are whole, so without the expected 3072 bytes the end after 2048 would pass
  // for a clean one.
  auto missing = TransformReaderSize(Over(sealed), dec, 0, 1024 * 3);
  ASSERT_FALSE(io::ReadFull(*missing, io::ByteSpan(buf.data(), 2016)).err);
  EXPECT_TRUE(missing->Read(buf).err.Is(io::ErrUnexpectedEOF));

  // A tampered block gives its failure with no bytes of it.
  sealed[1024 + 10] ^= 1;
  // The changed byte, 1034, lies in the second sealed block, so the first still opens to its 1008
  // bytes.
  auto tampered = TransformReader(Over(sealed), dec, 0);
  ASSERT_FALSE(io::ReadFull(*tampered, io::ByteSpan(buf.data(), 1008)).err);
  auto bad = tampered->Read(buf);
  EXPECT_EQ(bad.n, 0u);
  EXPECT_EQ(bad.err.Message(),
            "encryption error: decryption failed, check encryption key: cipher: message "
            "authentication failed");

  auto box = *NewDecrypter(Cipher::SecretBox, key, Nonce(), 1024);
  auto bad_box = TransformReader(Over(io::Bytes(1024)), box, 0)->Read(buf);
  EXPECT_EQ(bad_box.err.Message(), "encryption error: decryption failed, check encryption key");
}

// Records the ranges asked of it.
class RecordingRanger final : public ranger::Ranger {
 public:
  explicit RecordingRanger(io::Bytes data) : inner_(ranger::NewByteRanger(std::move(data))) {}
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t off,
                                                int64_t len) const override {
    // Recorded before the call is passed on, so a range that the source refuses is listed too.
    asked.emplace_back(off, len);
    return inner_->Range(ctx, off, len);
  }
  int64_t Size() const override { return inner_->Size(); }
  mutable std::vector<std::pair<int64_t, int64_t>> asked;

 private:
  ranger::RangerPtr inner_;
};

TEST(TransformRanger, ReadsOnlyTheBlocksARangeCovers) {
  const Key key = TestKey();
  Nonce nonce;
  nonce.Raw()[3] = 1;
  auto enc = *NewEncrypter(Cipher::AESGCM, key, nonce, 1024);
  auto dec = *NewDecrypter(Cipher::AESGCM, key, nonce, 1024);
  const io::Bytes plain = Random(1008 * 3, 4);
  auto sealed = *io::ReadAll(*TransformReader(Over(plain), enc, 0));
  auto src = std::make_shared<RecordingRanger>(sealed);
  auto rr = Transform(src, dec);
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ((*rr)->Size(), 3024);

  auto r = (*rr)->Range({}, 1000, 20);
  ASSERT_TRUE(r.has_value()) << r.err().Message();
  ASSERT_EQ(src->asked.size(), 1u);
  // Plaintext bytes 1000 to 1019 cross the block edge at 1008, so they need blocks 0 and 1: 2 x
  // 1024 sealed bytes, asked for in one call.
  EXPECT_EQ(src->asked[0], (std::pair<int64_t, int64_t>{0, 2048}));
  auto got = io::ReadAll(**r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, io::Bytes(plain.begin() + 1000, plain.begin() + 1020));
  EXPECT_FALSE((*r)->Close());

  struct Case {
    int64_t off, len;
  } cases[] = {{0, 3024}, {1008, 1008}, {3023, 1}, {17, 2000}};
  // The cases are the whole data, exactly the middle block, the last byte, and bytes 17 to 2016,
  // whose last byte is the first of block 2.
  for (auto c : cases) {
    auto rc = (*rr)->Range({}, c.off, c.len);
    ASSERT_TRUE(rc.has_value());
    auto all = io::ReadAll(**rc);
    ASSERT_TRUE(all.has_value()) << c.off;
    EXPECT_EQ(*all, io::Bytes(plain.begin() + c.off, plain.begin() + c.off + c.len));
  }

  // The ranges above left entries of their own, which would hide whether the empty range reaches
  // the source.
  src->asked.clear();
  auto none = (*rr)->Range({}, 3024, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(src->asked.empty());
  io::Bytes buf(8);
  EXPECT_TRUE((*none)->Read(buf).err.Is(io::ErrEOF));

  // Offsets or lengths below zero are refused before the source is asked.
  EXPECT_FALSE((*rr)->Range({}, -1, 10).has_value());
  EXPECT_FALSE((*rr)->Range({}, 0, -1).has_value());
  EXPECT_TRUE(src->asked.empty());
  // Beyond the end: the source refuses.
  EXPECT_FALSE((*rr)->Range({}, 3000, 100).has_value());

  auto odd = Transform(ranger::NewByteRanger(io::Bytes(3000)), dec);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(),
            "encryption error: invalid transformer and range reader combination.the range reader "
            "size is not a multiple of the block size");
}

}  // namespace
}  // namespace kuvra::pkg::encryption
