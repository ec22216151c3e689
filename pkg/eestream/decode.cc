#include "pkg/eestream/decode.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/readcloser/readcloser.h"
#include "pkg/encryption/transform.h"
#include "pkg/eestream/stripe.h"
#include "platform/log/log.h"
#include "platform/task/task.h"

namespace kuvra::pkg::eestream {

namespace readcloser = internal::readcloser;

namespace {

class DecodedReader final : public io::ReadCloser {
 public:
  DecodedReader(const Context& parent, OwnedPieceReaders readers, ErasureSchemePtr scheme,
                int64_t expectedStripes, int64_t maxBufferMemory)
      : readers_(std::move(readers)),
        scheme_(std::move(scheme)),
        expected_stripes_(expectedStripes) {
    auto [ctx, cancel] = context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    PieceReaders raw;
    for (auto& [num, r] : readers_) raw.emplace(num, r.get());
    stripes_ = std::make_unique<StripeReader>(raw, scheme_, maxBufferMemory);
    outbuf_.reserve(static_cast<size_t>(scheme_->StripeSize()));
    watcher_ = std::jthread([this] {
      ctx_.Wait();
      Close();
    });
  }

  ~DecodedReader() override {
    Close();
    watcher_ = {};  // joins; the watcher wakes since Close cancelled ctx_
  }

  io::ReadResult Read(io::ByteSpan p) override {
    if (out_pos_ == outbuf_.size()) {
      if (err_) return {0, err_};
      if (current_stripe_ >= expected_stripes_) {
        err_ = io::ErrEOF;
        return {0, err_};
      }
      kuvra::Error err = stripes_->ReadStripe(current_stripe_, outbuf_);
      if (err) {
        // Nothing of the failed stripe is handed out, now or later.
        outbuf_.clear();
        out_pos_ = 0;
        err_ = err;
        return {0, err_};
      }
      out_pos_ = 0;
      current_stripe_++;
    }
    size_t n = std::min(p.size(), outbuf_.size() - out_pos_);
    std::memcpy(p.data(), outbuf_.data() + out_pos_, n);
    out_pos_ += n;
    return {n, {}};
  }

  kuvra::Error Close() override {
    cancel_();
    bool first = false;
    std::call_once(close_once_, [&] {
      first = true;
      std::vector<kuvra::Error> errs(readers_.size() + 1);
      {
        std::vector<std::jthread> closers;
        closers.reserve(errs.size());
        size_t i = 0;
        for (auto& [num, r] : readers_) {
          io::ReadCloser* rc = r.get();
          kuvra::Error* slot = &errs[i++];
          closers.emplace_back([rc, slot] { *slot = rc->Close(); });
        }
        kuvra::Error* slot = &errs[i];
        closers.emplace_back([this, slot] { *slot = stripes_->Close(); });
      }
      int failures = 0;
      for (const kuvra::Error& e : errs) failures += e ? 1 : 0;
      threshold_ = static_cast<int>(readers_.size()) - scheme_->RequiredCount() - failures;
      close_err_ = errs::Combine(std::move(errs));
    });
    const int threshold =
        first ? threshold_ : static_cast<int>(readers_.size()) - scheme_->RequiredCount();
    if (threshold <= 0) return close_err_;
    if (close_err_) log::L().Debug("decode close non fatal error: ", log::Err(close_err_));
    return {};
  }

 private:
  Context ctx_;
  context::CancelFunc cancel_;
  OwnedPieceReaders readers_;
  ErasureSchemePtr scheme_;
  std::unique_ptr<StripeReader> stripes_;  // destroyed before the readers
  io::Bytes outbuf_;
  size_t out_pos_ = 0;
  kuvra::Error err_;
  int64_t current_stripe_ = 0;
  const int64_t expected_stripes_;
  std::once_flag close_once_;
  int threshold_ = 0;
  kuvra::Error close_err_;
  std::jthread watcher_;  // destroyed first
};

std::unique_ptr<io::ReadCloser> Refuse(OwnedPieceReaders& readers, kuvra::Error err) {
  for (auto& [num, r] : readers) r->Close();
  return readcloser::FatalReadCloser(std::move(err));
}

class DecodedRanger final : public ranger::Ranger {
 public:
  DecodedRanger(PieceRangers rrs, ErasureSchemePtr scheme, int64_t inSize, int64_t mbm)
      : rrs_(std::move(rrs)), scheme_(std::move(scheme)), in_size_(inSize), mbm_(mbm) {}

  int64_t Size() const override {
    return in_size_ / scheme_->ErasureShareSize() * scheme_->StripeSize();
  }

  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset,
                                                int64_t length) const override {
    if (offset < 0) return Error.New("negative offset");
    if (length < 0) return Error.New("negative length");
    const int64_t stripe = scheme_->StripeSize();
    const int64_t s = scheme_->ErasureShareSize();
    auto [first, count] = encryption::CalcEncompassingBlocks(offset, length, stripe);
    if (count == 0) return std::unique_ptr<io::ReadCloser>(std::make_unique<io::BytesReader>(io::Bytes{}));

    struct Opened {
      int num = 0;
      std::unique_ptr<io::ReadCloser> r;
      kuvra::Error err;
    };
    task::Queue<Opened> ch(rrs_.size());
    {
      std::vector<std::jthread> openers;
      openers.reserve(rrs_.size());
      for (const auto& [num, rr] : rrs_) {
        openers.emplace_back([&ctx, &ch, num, rr, first, count, s] {
          auto r = rr->Range(ctx, first * s, count * s);
          Opened o;
          o.num = num;
          if (r) {
            o.r = std::move(*r);
          } else {
            o.err = r.error();
          }
          ch.Send(std::move(o));
        });
      }
    }
    OwnedPieceReaders readers;
    for (size_t i = 0; i < rrs_.size(); i++) {
      auto opened = ch.Recv();
      if (!opened) break;
      if (opened->err) {
        readers.emplace(opened->num, readcloser::FatalReadCloser(opened->err));
      } else {
        readers.emplace(opened->num, std::move(opened->r));
      }
    }
    auto r = DecodeReaders(ctx, std::move(readers), scheme_, count * stripe, mbm_);
    int64_t skip = offset - first * stripe;
    if (skip > 0) {
      io::LimitedReader lr(*r, skip);
      io::DiscardWriter discard;
      auto res = io::Copy(discard, lr);
      kuvra::Error err = res.err;
      if (!err && res.n < skip) err = io::ErrUnexpectedEOF;
      if (err) {
        r->Close();
        return Error.Wrap(err);
      }
    }
    return readcloser::LimitReadCloser(std::move(r), length);
  }

 private:
  PieceRangers rrs_;
  ErasureSchemePtr scheme_;
  int64_t in_size_;
  int64_t mbm_;
};

}  // namespace

std::unique_ptr<io::ReadCloser> DecodeReaders(const Context& ctx, OwnedPieceReaders readers,
                                              ErasureSchemePtr scheme, int64_t expectedSize,
                                              int64_t maxBufferMemory) {
  if (expectedSize < 0) return Refuse(readers, Error.New("negative expected size"));
  const int64_t stripe = scheme->StripeSize();
  if (expectedSize % stripe != 0) {
    return Refuse(readers, Error.Newf("expected size ({}) not a factor decoded block size ({})",
                                      expectedSize, stripe));
  }
  if (maxBufferMemory < 0) return Refuse(readers, Error.New("negative max buffer memory"));
  if (readers.empty()) return Refuse(readers, Error.New("no piece readers"));
  return std::make_unique<DecodedReader>(ctx, std::move(readers), std::move(scheme),
                                         expectedSize / stripe, maxBufferMemory);
}

Result<ranger::RangerPtr> Decode(PieceRangers rrs, ErasureSchemePtr scheme,
                                 int64_t maxBufferMemory) {
  if (maxBufferMemory < 0) return Error.New("negative max buffer memory");
  if (static_cast<int>(rrs.size()) < scheme->RequiredCount()) {
    return Error.New("not enough readers to reconstruct data!");
  }
  int64_t size = -1;
  for (const auto& [num, rr] : rrs) {
    if (size < 0) {
      size = rr->Size();
    } else if (rr->Size() != size) {
      return Error.New("decode failure: range reader sizes don't all match");
    }
  }
  const int64_t s = scheme->ErasureShareSize();
  if (size % s != 0) {
    return Error.Newf(
        "invalid erasure decoder and range reader combo. range reader size ({}) must be a "
        "multiple of erasure encoder block size ({})",
        size, s);
  }
  return ranger::RangerPtr(
      std::make_shared<DecodedRanger>(std::move(rrs), std::move(scheme), size, maxBufferMemory));
}

}  // namespace kuvra::pkg::eestream
