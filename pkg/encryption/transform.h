// The content-encryption layer of the data path. Data
// is encrypted in numbered blocks, each sealed on its own under the starting
// nonce plus its number, so that a range of stored data is read by fetching
// and decrypting only the blocks it touches.
//
// This header holds the block transformer interface, the ciphers' block
// transformers and the adapters that apply a transformer to a stream and to
// a ranger.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "pkg/ranger/ranger.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::encryption {

// Error classes of the package.
inline const ErrorClass kEncryptionError{"encryption error"};
inline const ErrorClass ErrInvalidConfig{"invalid encryption configuration"};
inline const ErrorClass ErrDecryptFailed{"decryption failed, check encryption key"};

inline constexpr int kKeySize = 32;
inline constexpr int kNonceSize = 24;
inline constexpr int kAESGCMNonceSize = 12;
// Authentication tag / authenticator length of both ciphers.
inline constexpr int kOverhead = 16;

using KeyBytes = std::span<const uint8_t, kKeySize>;
using NonceBytes = std::span<const uint8_t, kNonceSize>;
// The 12-byte nonce of AES-GCM.
using AESGCMNonce = std::array<uint8_t, kAESGCMNonceSize>;

// An encrypter or decrypter of numbered blocks. Implementations keep only
// their key and starting nonce, never change after construction and are
// safe for concurrent use by multiple threads (one transformer may serve
// several readers).
class Transformer {
 public:
  virtual ~Transformer() = default;
  // The length of one input block.
  virtual int InBlockSize() const = 0;
  // The length of one output block.
  virtual int OutBlockSize() const = 0;
  // Transforms the one block `in` (InBlockSize bytes) as block block_num and
  // appends the result to out (no allocation when out has the capacity).
  // Fails with "amount was negative" for a negative block number, or with
  // ErrDecryptFailed when a block does not authenticate; out then holds
  // nothing of the block.
  virtual kuvra::Error Transform(io::Bytes& out, io::ConstByteSpan in, int64_t block_num) const = 0;
};

using TransformerPtr = std::shared_ptr<const Transformer>;

// Cipher 0: blocks of 1 byte, copied unchanged.
TransformerPtr NewNoopTransformer();

// AES-256-GCM over blocks of encrypted_block_size - 16 plaintext bytes, block
// b under the nonce start + b (mod 2^96, little-endian), no additional
// data; each encrypted block is ciphertext then the 16-byte tag. Fails with
// ErrInvalidConfig "encrypted block size %d too small" when
// encrypted_block_size <= 16.
Result<TransformerPtr> NewAESGCMEncrypter(KeyBytes key, const AESGCMNonce& starting_nonce,
                                          int encrypted_block_size);
Result<TransformerPtr> NewAESGCMDecrypter(KeyBytes key, const AESGCMNonce& starting_nonce,
                                          int encrypted_block_size);

// NaCl secretbox (XSalsa20-Poly1305) over the same blocks, the nonce start
// + b over all 24 bytes; each encrypted block is the 16-byte authenticator
// then the ciphertext. Same failure as above.
Result<TransformerPtr> NewSecretboxEncrypter(KeyBytes key, NonceBytes starting_nonce,
                                             int encrypted_block_size);
Result<TransformerPtr> NewSecretboxDecrypter(KeyBytes key, NonceBytes starting_nonce,
                                             int encrypted_block_size);

// Adds amount to the little-endian number in buf in place, dropping a carry
// out of the last byte; answers whether part of amount did not fit. Fails
// with Error "amount was negative" (changing nothing) for amount < 0.
Result<bool> IncrementBytes(std::span<uint8_t> buf, int64_t amount);

// The first block and the number of whole blocks of block_size bytes that
// cover [offset, offset + length). REQUIRES: block_size > 0.
std::pair<int64_t, int64_t> CalcEncompassingBlocks(int64_t offset, int64_t length,
                                                   int64_t block_size);

// The transform of r block by block, numbering blocks from starting_block_num.
// A clean end of r at a block boundary ends the stream; an end inside a
// block gives "unexpected EOF"; a failing block gives its error wrapped in
// Error, with nothing of the block handed out. Close closes r. The reader
// allocates its two block buffers once.
std::unique_ptr<io::ReadCloser> TransformReader(std::unique_ptr<io::ReadCloser> r,
                                                TransformerPtr t, int64_t starting_block_num);
// The same, and an end of r before expected_size input bytes gives
// "unexpected EOF".
std::unique_ptr<io::ReadCloser> TransformReaderSize(std::unique_ptr<io::ReadCloser> r,
                                                    TransformerPtr t, int64_t starting_block_num,
                                                    int64_t expected_size);

// A ranger over the transform of the whole blocks of rr: its size is
// rr's size / InBlockSize x OutBlockSize, and a range reads only the input
// blocks it covers. Fails (class Error) when rr's size is not a multiple of
// InBlockSize. Its Range refuses a negative offset or length (class Error).
Result<ranger::RangerPtr> Transform(ranger::RangerPtr rr, TransformerPtr t);

}  // namespace kuvra::pkg::encryption
