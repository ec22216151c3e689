/*
 * Applies a block transformer to a byte stream or to a random-access source. The reader pulls one
 * whole input block at a time, transforms it under a running block number and hands out the result
 * in pieces of the caller's size. The ranger turns a requested output range into whole input
 * blocks, wraps that part of the source in such a reader, then drops the leading bytes and limits
 * the rest. Block arithmetic and the little-endian counter for nonces sit beside them.
 */
#include "pkg/encryption/transform.h"

#include <algorithm>
#include <cstring>

#include "internal/readcloser/readcloser.h"

namespace kuvra::pkg::encryption {

namespace readcloser = internal::readcloser;

// A negative amount fails before buf is touched. On overflow buf keeps the wrapped value and the
// answer is true.
Result<bool> IncrementBytes(std::span<uint8_t> buf, int64_t amount) {
  if (amount < 0) return kEncryptionError.New("amount was negative");
  uint64_t a = static_cast<uint64_t>(amount);
  for (size_t i = 0; i < buf.size() && a > 0; i++) {
    uint8_t old = buf[i];
    uint8_t now = static_cast<uint8_t>(old + (a & 0xff));
    // An 8-bit sum smaller than the old value has wrapped: 255 + 1 gives 0, so 1 is carried into
    // the next byte.
    uint64_t carry = now < old ? 1 : 0;
    buf[i] = now;
    a = (a >> 8) + carry;
  }
  return a != 0;
}

// block_size must not be zero. Offset 9 and length 2 with blocks of 10 end at 11, which rounds up
// to 2, so the answer is first block 0 and count 2.
std::pair<int64_t, int64_t> CalcEncompassingBlocks(int64_t offset, int64_t length,
                                                   int64_t block_size) {
  int64_t first = offset / block_size;
  if (length <= 0) return {first, 0};
  int64_t end = offset + length;
  int64_t last = end / block_size + (end % block_size != 0 ? 1 : 0);
  return {first, last - first};
}

namespace {

class NoopTransformer final : public Transformer {
 public:
  int InBlockSize() const override { return 1; }
  int OutBlockSize() const override { return 1; }
  kuvra::Error Transform(io::Bytes& out, io::ConstByteSpan in, int64_t) const override {
    out.insert(out.end(), in.begin(), in.end());
    return {};
  }
};

class TransformedReader final : public io::ReadCloser {
 public:
  TransformedReader(std::unique_ptr<io::ReadCloser> r, TransformerPtr t, int64_t block_num,
                    int64_t expected_size)
      : r_(std::move(r)),
        t_(std::move(t)),
        block_num_(block_num),
        inbuf_(static_cast<size_t>(t_->InBlockSize())),
        expected_(expected_size) {
    outbuf_.reserve(static_cast<size_t>(t_->OutBlockSize()));
  }

  io::ReadResult Read(io::ByteSpan p) override {
    // Fetches a block only when the last one is used up. One call never crosses a block, so it can
    // return fewer bytes than asked for while more data follows.
    if (out_pos_ == outbuf_.size()) {
      auto res = io::ReadFull(*r_, inbuf_);
      read_ += static_cast<int64_t>(res.n);
      if (res.err) {
        // A clean end before expected_ input bytes means whole blocks are missing, and must not
        // look like the normal end of the data. With expected_ at 0 the test cannot be true.
        if (res.err.Is(io::ErrEOF) && read_ < expected_) return {0, io::ErrUnexpectedEOF};
        return {0, res.err};
      }
      outbuf_.clear();
      out_pos_ = 0;
      if (kuvra::Error err = t_->Transform(outbuf_, inbuf_, block_num_)) {
        // Drops any output left by the failed transform, so that a later Read cannot hand it out.
        outbuf_.clear();
        return {0, kEncryptionError.Wrap(err)};
      }
      // The number must keep step with the input blocks, since the ciphers derive each block's
      // nonce from it.
      block_num_++;
    }
    size_t n = std::min(p.size(), outbuf_.size() - out_pos_);
    std::memcpy(p.data(), outbuf_.data() + out_pos_, n);
    out_pos_ += n;
    return {n, {}};
  }

  kuvra::Error Close() override { return r_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> r_;
  // Must stay declared before inbuf_: members are initialised in this order, and the size of
  // inbuf_ is read from t_.
  TransformerPtr t_;
  int64_t block_num_;
  io::Bytes inbuf_;
  io::Bytes outbuf_;
  size_t out_pos_ = 0;
  // Counted in input bytes, like read_, not in transformed ones.
  int64_t expected_;
  int64_t read_ = 0;
};

class TransformedRanger final : public ranger::Ranger {
 public:
  TransformedRanger(ranger::RangerPtr rr, TransformerPtr t) : rr_(std::move(rr)), t_(std::move(t)) {}

  // The division is exact because Transform refuses a source whose size is not a multiple of the
  // input block.
  int64_t Size() const override { return rr_->Size() / t_->InBlockSize() * t_->OutBlockSize(); }

  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset,
                                                int64_t length) const override {
    if (offset < 0) return kEncryptionError.New("negative offset");
    if (length < 0) return kEncryptionError.New("negative length");
    const int64_t in = t_->InBlockSize(), out = t_->OutBlockSize();
    // Works in output blocks, as offset and length refer to transformed data. When decrypting
    // 1024-byte blocks into 1008, offset 1000 and length 20 need blocks 0 and 1, so source bytes 0
    // to 2047 are read, 1000 output bytes skipped and 20 returned.
    auto [first, count] = CalcEncompassingBlocks(offset, length, out);
    if (count == 0) {
      return std::unique_ptr<io::ReadCloser>(std::make_unique<io::BytesReader>(io::Bytes{}));
    }
    KUVRA_ASSIGN_OR_RETURN(auto src, rr_->Range(ctx, first * in, count * in));
    // Starts at block number first, so each block gets the same nonce as in a read from the
    // beginning.
    auto r = TransformReaderSize(std::move(src), t_, first, count * in);
    const int64_t skip = offset - first * out;
    if (skip > 0) {
      io::LimitedReader lr(*r, skip);
      io::DiscardWriter discard;
      auto res = io::Copy(discard, lr);
      kuvra::Error err = res.err;
      // The copy can end early without an error when the data runs out, so the count has to be
      // compared as well.
      if (!err && res.n < skip) err = io::ErrUnexpectedEOF;
      // The caller never receives r on this path, so it is closed here.
      if (err) {
        (void)r->Close();
        return err.Is(io::ErrUnexpectedEOF) ? err : kEncryptionError.Wrap(err);
      }
    }
    return readcloser::LimitReadCloser(std::move(r), length);
  }

 private:
  ranger::RangerPtr rr_;
  TransformerPtr t_;
};

}  // namespace

TransformerPtr NewNoopTransformer() { return std::make_shared<NoopTransformer>(); }

std::unique_ptr<io::ReadCloser> TransformReader(std::unique_ptr<io::ReadCloser> r,
                                                TransformerPtr t, int64_t starting_block_num) {
  return TransformReaderSize(std::move(r), std::move(t), starting_block_num, 0);
}

std::unique_ptr<io::ReadCloser> TransformReaderSize(std::unique_ptr<io::ReadCloser> r,
                                                    TransformerPtr t, int64_t starting_block_num,
                                                    int64_t expected_size) {
  return std::make_unique<TransformedReader>(std::move(r), std::move(t), starting_block_num,
                                             expected_size);
}

Result<ranger::RangerPtr> Transform(ranger::RangerPtr rr, TransformerPtr t) {
  if (rr->Size() % t->InBlockSize() != 0) {
    return kEncryptionError.New(
        "invalid transformer and range reader combination.the range reader size is not a "
        "multiple of the block size");
  }
  return ranger::RangerPtr(std::make_shared<TransformedRanger>(std::move(rr), std::move(t)));
}

}  // namespace kuvra::pkg::encryption
