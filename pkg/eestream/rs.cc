#include "pkg/eestream/rs.h"

#include <climits>

namespace kuvra::pkg::eestream {

namespace reedsolomon = platform::reedsolomon;

namespace {

class RSScheme final : public ErasureScheme {
 public:
  RSScheme(std::shared_ptr<const reedsolomon::FEC> fc, int s) : fc_(std::move(fc)), s_(s) {}

  kuvra::Error Decode(io::Bytes& out, std::span<Share> shares) const override {
    out.resize(static_cast<size_t>(StripeSize()));
    return fc_->Decode(shares, out);
  }
  kuvra::Error Encode(io::ConstByteSpan stripe, const OutputFunc& output) const override {
    return fc_->Encode(stripe, output);
  }
  kuvra::Error EncodeSingle(io::ConstByteSpan stripe, io::ByteSpan share, int num) const override {
    return fc_->EncodeSingle(stripe, share, num);
  }
  int ErasureShareSize() const override { return s_; }
  int RequiredCount() const override { return fc_->Required(); }
  int StripeSize() const override { return s_ * fc_->Required(); }
  int TotalCount() const override { return fc_->Total(); }

 private:
  std::shared_ptr<const reedsolomon::FEC> fc_;
  int s_;
};

}  // namespace

Result<ErasureSchemePtr> NewRSScheme(std::shared_ptr<const reedsolomon::FEC> fc,
                                     int erasureShareSize) {
  if (!fc) return Error.New("no erasure coder");
  if (erasureShareSize <= 0) {
    return Error.Newf("erasure share size must be positive, got {}", erasureShareSize);
  }
  if (erasureShareSize > INT_MAX / fc->Required()) {
    return Error.Newf("erasure share size {} too large for {} required shares", erasureShareSize,
                      fc->Required());
  }
  return ErasureSchemePtr(std::make_shared<RSScheme>(std::move(fc), erasureShareSize));
}

Result<ErasureSchemePtr> NewRSSchemeFor(int k, int n, int erasureShareSize) {
  auto fc = reedsolomon::FEC::New(k, n);
  if (!fc) return Error.Wrap(fc.error());
  return NewRSScheme(std::move(*fc), erasureShareSize);
}

Result<RedundancyStrategy> NewRedundancyStrategy(ErasureSchemePtr scheme, int repairThreshold,
                                                 int optimalThreshold) {
  if (!scheme) return Error.New("no erasure scheme");
  const int k = scheme->RequiredCount(), n = scheme->TotalCount();
  if (repairThreshold == 0) repairThreshold = n;
  if (optimalThreshold == 0) optimalThreshold = n;
  if (repairThreshold < 0) return Error.New("negative repair threshold");
  if (repairThreshold > 0 && repairThreshold < k) {
    return Error.New("repair threshold less than required count");
  }
  if (repairThreshold > n) return Error.New("repair threshold greater than total count");
  if (optimalThreshold < 0) return Error.New("negative optimal threshold");
  if (optimalThreshold > 0 && optimalThreshold < k) {
    return Error.New("optimal threshold less than required count");
  }
  if (optimalThreshold > n) return Error.New("optimal threshold greater than total count");
  if (repairThreshold > optimalThreshold) {
    return Error.New("repair threshold greater than optimal threshold");
  }
  RedundancyStrategy rs;
  rs.scheme_ = std::move(scheme);
  rs.repair_ = repairThreshold;
  rs.optimal_ = optimalThreshold;
  return rs;
}

Result<RedundancyStrategy> NewRedundancyStrategyFromParams(const RedundancyParams& p) {
  KUVRA_ASSIGN_OR_RETURN(auto scheme,
                         NewRSSchemeFor(p.min_req, p.total, p.erasure_share_size));
  return NewRedundancyStrategy(std::move(scheme), p.repair_threshold, p.success_threshold);
}

}  // namespace kuvra::pkg::eestream
