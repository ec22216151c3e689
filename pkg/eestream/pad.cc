/*
 * Pads a stream to a whole number of blocks and cuts the padding off again. PadReader chains a
 * counting wrapper around the data with a second reader made only after the first has ended; both
 * share a byte count, from which MakePadding works out the tail. Unpad does not read the stored
 * length: the caller has to pass it.
 */
#include "pkg/eestream/pad.h"

#include <utility>
#include <vector>

#include "internal/readcloser/readcloser.h"

namespace kuvra::pkg::eestream {

namespace readcloser = internal::readcloser;

io::Bytes MakePadding(int64_t data_len, int block_size) {
  int64_t amount = data_len + 4;
  // For 1005 bytes and blocks of 1008, amount is 1009 and r is 1, so padding becomes 4 + 1007 =
  // 1011 and the total 2016, two blocks.
  int64_t r = amount % block_size;
  int64_t padding = 4;
  if (r != 0) padding += block_size - r;
  io::Bytes out(static_cast<size_t>(padding), 0);
  uint32_t v = static_cast<uint32_t>(padding);
  out[padding - 4] = static_cast<uint8_t>(v >> 24);
  out[padding - 3] = static_cast<uint8_t>(v >> 16);
  out[padding - 2] = static_cast<uint8_t>(v >> 8);
  out[padding - 1] = static_cast<uint8_t>(v);
  return out;
}

namespace {

// Counts the bytes read through it.
class CountingReader final : public io::ReadCloser {
 public:
  CountingReader(std::unique_ptr<io::ReadCloser> r, std::shared_ptr<int64_t> n)
      : r_(std::move(r)), n_(std::move(n)) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    auto res = r_->Read(buf);
    *n_ += static_cast<int64_t>(res.n);
    return res;
  }
  kuvra::Error Close() override { return r_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> r_;
  std::shared_ptr<int64_t> n_;
};

}  // namespace

std::unique_ptr<io::ReadCloser> PadReader(std::unique_ptr<io::ReadCloser> data, int block_size) {
  // The count is shared with the lazy padding reader, which runs only after
  // the counting reader has ended; both live inside the multi read-closer.
  auto count = std::make_shared<int64_t>(0);
  std::vector<readcloser::ReadCloserPtr> parts;
  parts.push_back(std::make_unique<CountingReader>(std::move(data), count));
  // The lambda holds its own reference to the count and reads it when run; a value taken here
  // would still be 0.
  parts.push_back(readcloser::LazyReadCloser(
      [count, block_size]() -> Result<readcloser::ReadCloserPtr> {
        return readcloser::ReadCloserPtr(
            std::make_unique<io::BytesReader>(MakePadding(*count, block_size)));
      }));
  return readcloser::MultiReadCloser(std::move(parts));
}

Result<ranger::RangerPtr> Unpad(ranger::RangerPtr r, int64_t padding) {
  const int64_t size = r->Size();
  return ranger::Subrange(std::move(r), 0, size - padding);
}

}  // namespace kuvra::pkg::eestream
