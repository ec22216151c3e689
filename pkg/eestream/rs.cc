/*
 * Binds a share size to a Reed-Solomon coder and checks the numbers that come with it. RSScheme
 * forwards the coding to the shared coder and derives the stripe size from it. Stored parameters
 * pass through NewRedundancyStrategyFromParams, which builds the coder, then the scheme, then the
 * thresholds, so the first step that refuses decides the error returned.
 */
#include "pkg/eestream/rs.h"

#include <climits>

namespace kuvra::pkg::eestream {

namespace reedsolomon = platform::reedsolomon;

namespace {

class RSScheme final : public ErasureScheme {
 public:
  RSScheme(std::shared_ptr<const reedsolomon::FEC> fc, int s) : fc_(std::move(fc)), s_(s) {}

  kuvra::Error Decode(io::Bytes& out, std::span<Share> shares) const override {
    // Sized before the call because the coder writes the stripe into out as a plain span.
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
  // Stays within int because NewRSScheme admits share sizes only up to INT_MAX / k.
  int StripeSize() const override { return s_ * fc_->Required(); }
  int TotalCount() const override { return fc_->Total(); }

 private:
  std::shared_ptr<const reedsolomon::FEC> fc_;
  int s_;
};

}  // namespace

Result<ErasureSchemePtr> NewRSScheme(std::shared_ptr<const reedsolomon::FEC> fc,
                                     int erasure_share_size) {
  if (!fc) return kEestreamError.New("no erasure coder");
  if (erasure_share_size <= 0) {
    return kEestreamError.Newf("erasure share size must be positive, got {}", erasure_share_size);
  }
  // Dividing keeps the check itself from overflowing. For k = 29 the largest share size accepted
  // is 74051160 bytes.
  if (erasure_share_size > INT_MAX / fc->Required()) {
    return kEestreamError.Newf("erasure share size {} too large for {} required shares", erasure_share_size,
                      fc->Required());
  }
  return ErasureSchemePtr(std::make_shared<RSScheme>(std::move(fc), erasure_share_size));
}

Result<ErasureSchemePtr> NewRSSchemeFor(int k, int n, int erasure_share_size) {
  // The coder refuses k below 1, which the division by Required() in NewRSScheme depends on.
  auto fc = reedsolomon::FEC::New(k, n);
  if (!fc) return kEestreamError.Wrap(fc.error());
  return NewRSScheme(std::move(*fc), erasure_share_size);
}

Result<RedundancyStrategy> NewRedundancyStrategy(ErasureSchemePtr scheme, int repair_threshold,
                                                 int optimal_threshold) {
  if (!scheme) return kEestreamError.New("no erasure scheme");
  const int k = scheme->RequiredCount(), n = scheme->TotalCount();
  // Zeros are replaced before the checks, so a default is judged as n. With k = 29 and n = 130,
  // thresholds of 0 and 80 become 130 and 80 and are refused, because repair then exceeds optimal.
  if (repair_threshold == 0) repair_threshold = n;
  if (optimal_threshold == 0) optimal_threshold = n;
  if (repair_threshold < 0) return kEestreamError.New("negative repair threshold");
  if (repair_threshold > 0 && repair_threshold < k) {
    return kEestreamError.New("repair threshold less than required count");
  }
  if (repair_threshold > n) return kEestreamError.New("repair threshold greater than total count");
  if (optimal_threshold < 0) return kEestreamError.New("negative optimal threshold");
  if (optimal_threshold > 0 && optimal_threshold < k) {
    return kEestreamError.New("optimal threshold less than required count");
  }
  if (optimal_threshold > n) return kEestreamError.New("optimal threshold greater than total count");
  if (repair_threshold > optimal_threshold) {
    return kEestreamError.New("repair threshold greater than optimal threshold");
  }
  RedundancyStrategy rs;
  // The scheme is moved only after k and n have been read from it and every check has passed.
  rs.scheme_ = std::move(scheme);
  rs.repair_ = repair_threshold;
  rs.optimal_ = optimal_threshold;
  return rs;
}

Result<RedundancyStrategy> NewRedundancyStrategyFromParams(const RedundancyParams& p) {
  KUVRA_ASSIGN_OR_RETURN(auto scheme,
                         NewRSSchemeFor(p.min_req, p.total, p.erasure_share_size));
  // The stored success threshold becomes the optimal threshold.
  return NewRedundancyStrategy(std::move(scheme), p.repair_threshold, p.success_threshold);
}

}  // namespace kuvra::pkg::eestream
