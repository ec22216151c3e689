#include "pkg/eestream/encode.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/sync2/copy.h"
#include "internal/sync2/tee.h"
#include "platform/log/log.h"

namespace kuvra::pkg::eestream {

namespace sync2 = internal::sync2;

namespace {

// Bytes the copying task hands to the tee file per write.
constexpr size_t kCopyChunk = 1 << 20;

// Gathers the copy's 32 KiB writes into larger ones, so that the tee wakes
// its n readers once per chunk rather than once per 32 KiB.
class ChunkingWriter final : public io::Writer {
 public:
  ChunkingWriter(io::Writer& w, size_t chunk) : w_(w), chunk_(chunk) { buf_.reserve(chunk); }
  io::WriteResult Write(io::ConstByteSpan p) override {
    buf_.insert(buf_.end(), p.begin(), p.end());
    if (buf_.size() >= chunk_) {
      if (kuvra::Error err = Flush()) return {0, err};
    }
    return {p.size(), {}};
  }
  kuvra::Error Flush() {
    if (buf_.empty()) return {};
    auto r = w_.Write(buf_);
    buf_.clear();
    return r.err;
  }

 private:
  io::Writer& w_;
  const size_t chunk_;
  io::Bytes buf_;
};

// What the copying task uses; shared by the piece readers. Destroyed with
// the last piece reader, after every tee reader has been closed, which ends
// the copy; the destructor then waits for the task.
struct Encoding {
  std::shared_ptr<io::Reader> input;
  std::unique_ptr<sync2::PipeWriter> writer;
  std::jthread copier;  // declared last: joined before the rest goes

  void Start(const Context& ctx) {
    copier = std::jthread([this, ctx] {
      ChunkingWriter chunks(*writer, kCopyChunk);
      auto res = sync2::Copy(ctx, chunks, *input);
      if (!res.err) res.err = chunks.Flush();
      if (kuvra::Error err = writer->CloseWithError(res.err)) {
        log::L().Error(err.Message());
      }
    });
  }
};

class EncodedPiece final : public io::ReadCloser {
 public:
  EncodedPiece(std::shared_ptr<Encoding> enc, std::unique_ptr<sync2::PipeReader> tee,
               const RedundancyStrategy& rs, int num)
      : tee_(std::move(tee)),
        rs_(rs),
        num_(num),
        stripe_(static_cast<size_t>(rs.StripeSize())),
        share_(static_cast<size_t>(rs.ErasureShareSize())),
        enc_(std::move(enc)) {}

  ~EncodedPiece() override {
    // Close the tee reader before letting go of the encoding, whose last
    // owner waits for the copy to end.
    tee_.reset();
  }

  io::ReadResult Read(io::ByteSpan p) override {
    if (available_ == 0) {
      auto res = io::ReadFull(*tee_, stripe_);
      if (res.err) return {0, res.err};
      if (kuvra::Error err = rs_.EncodeSingle(stripe_, share_, num_)) return {0, err};
      available_ = share_.size();
    }
    size_t n = std::min(p.size(), available_);
    std::memcpy(p.data(), share_.data() + (share_.size() - available_), n);
    available_ -= n;
    return {n, {}};
  }

  kuvra::Error Close() override { return tee_->Close(); }

 private:
  std::unique_ptr<sync2::PipeReader> tee_;
  RedundancyStrategy rs_;
  const int num_;
  io::Bytes stripe_;
  io::Bytes share_;
  size_t available_ = 0;
  std::shared_ptr<Encoding> enc_;
};

}  // namespace

Result<std::vector<std::unique_ptr<io::ReadCloser>>> EncodeReader(const Context& ctx,
                                                                  std::shared_ptr<io::Reader> input,
                                                                  const RedundancyStrategy& rs) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  const int n = rs.TotalCount();
  KUVRA_ASSIGN_OR_RETURN(auto tee, sync2::NewTeeFile(n, dir));
  auto enc = std::make_shared<Encoding>();
  enc->input = std::move(input);
  enc->writer = std::move(tee.writer);
  std::vector<std::unique_ptr<io::ReadCloser>> pieces;
  pieces.reserve(n);
  for (int i = 0; i < n; i++) {
    pieces.push_back(std::make_unique<EncodedPiece>(enc, std::move(tee.readers[i]), rs, i));
  }
  enc->Start(ctx);
  return pieces;
}

}  // namespace kuvra::pkg::eestream
