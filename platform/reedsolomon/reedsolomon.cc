#include "platform/reedsolomon/reedsolomon.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <isa-l/erasure_code.h>

#include "platform/reedsolomon/gf256.h"

namespace kuvra::platform::reedsolomon {

const errs::Error ErrNotEnoughShares = errs::Error::Sentinel("not enough shares");
const errs::Error ErrTooManyErrors = errs::Error::Sentinel("too many errors");

namespace {

// Per-thread scratch space, reused across calls so that decoding a stripe
// does not allocate once the buffers have grown to the stripe's size.
struct Scratch {
  io::Bytes parity;   // parity shares of Encode
  io::Bytes check;    // re-encoded extra shares
  io::Bytes fixed;    // corrected values of wrong shares
  io::Bytes matrix;   // Berlekamp-Welch system
  io::Bytes tables;   // one-off ISA-L tables
};

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

// Bytes per column chunk of the multiply-add: k inputs of this size stay in
// the second-level cache while every output row is computed.
constexpr size_t kChunk = 32 << 10;

uint8_t* Grow(io::Bytes& b, size_t n) {
  if (b.size() < n) b.resize(n);
  return b.data();
}

// Evaluates the polynomial with coefficients p[0..k) at x.
uint8_t Eval(const uint8_t* p, int k, uint8_t x) {
  uint8_t acc = 0;
  for (int i = k - 1; i >= 0; i--) acc = gf::Mul(acc, x) ^ p[i];
  return acc;
}

}  // namespace

FEC::FEC(int k, int n) : k_(k), n_(n) {}

Result<std::shared_ptr<const FEC>> FEC::New(int k, int n) {
  if (k < 1 || n < k || n > 256) return errs::Error::New("requires 1 <= k <= n <= 256");
  std::shared_ptr<FEC> f(new FEC(k, n));
  KUVRA_RETURN_IF_ERROR(f->Init());
  return std::shared_ptr<const FEC>(std::move(f));
}

errs::Error FEC::Init() {
  const int k = k_, n = n_;
  // V, then E = V x T^-1 with T the top k rows of V.
  std::vector<uint8_t> v(static_cast<size_t>(n) * k);
  for (int r = 0; r < n; r++) {
    uint8_t p = gf::Point(r);
    uint8_t acc = 1;
    for (int c = 0; c < k; c++) {
      v[r * k + c] = acc;
      acc = gf_mul(acc, p);
    }
  }
  std::vector<uint8_t> t(v.begin(), v.begin() + k * k), tinv(k * k);
  if (gf_invert_matrix(t.data(), tinv.data(), k) != 0) {
    return errs::Error::New("reedsolomon: singular Vandermonde matrix");
  }
  matrix_.assign(static_cast<size_t>(n) * k, 0);
  for (int r = 0; r < n; r++) {
    for (int c = 0; c < k; c++) {
      uint8_t acc = 0;
      for (int j = 0; j < k; j++) acc ^= gf_mul(v[r * k + j], tinv[j * k + c]);
      matrix_[r * k + c] = acc;
    }
  }
  const int parity = n - k;
  if (parity > 0) {
    parity_tables_.resize(static_cast<size_t>(32) * k * parity);
    ec_init_tables(k, parity, matrix_.data() + k * k, parity_tables_.data());
    row_tables_.resize(parity);
    for (int i = 0; i < parity; i++) {
      row_tables_[i].resize(static_cast<size_t>(32) * k);
      ec_init_tables(k, 1, matrix_.data() + (k + i) * k, row_tables_[i].data());
    }
  }
  return {};
}

errs::Error FEC::Encode(io::ConstByteSpan input, const OutputFunc& output) const {
  if (input.size() % k_ != 0) return errs::Errorf("input length must be a multiple of {}", k_);
  const size_t s = input.size() / k_;
  if (s > INT_MAX) return errs::Error::New("reedsolomon: share too large");
  for (int i = 0; i < k_; i++) output(i, input.subspan(i * s, s));
  const int parity = n_ - k_;
  if (parity == 0) return {};
  uint8_t* buf = Grow(ThreadScratch().parity, s * parity);
  uint8_t* data[256];
  uint8_t* coding[256];
  for (int i = 0; i < k_; i++) data[i] = const_cast<uint8_t*>(input.data()) + i * s;
  for (int i = 0; i < parity; i++) coding[i] = buf + i * s;
  // In column chunks, so that the inputs stay in cache across all rows.
  uint8_t* cdata[256];
  uint8_t* ccoding[256];
  for (size_t off = 0; off < s; off += kChunk) {
    const size_t len = std::min(kChunk, s - off);
    for (int i = 0; i < k_; i++) cdata[i] = data[i] + off;
    for (int i = 0; i < parity; i++) ccoding[i] = coding[i] + off;
    ec_encode_data(static_cast<int>(len), k_, parity, const_cast<uint8_t*>(parity_tables_.data()),
                   cdata, ccoding);
  }
  for (int i = 0; i < parity; i++) output(k_ + i, io::ConstByteSpan(coding[i], s));
  return {};
}

errs::Error FEC::EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const {
  if (num < 0) return errs::Error::New("num must be non-negative");
  if (num >= n_) return errs::Errorf("num must be less than {}", n_);
  if (input.size() % k_ != 0) return errs::Errorf("input length must be a multiple of {}", k_);
  const size_t s = input.size() / k_;
  if (output.size() != s) return errs::Errorf("output length must be {}", s);
  if (s > INT_MAX) return errs::Error::New("reedsolomon: share too large");
  if (num < k_) {
    if (s > 0) std::memcpy(output.data(), input.data() + num * s, s);
    return {};
  }
  if (s == 0) return {};
  uint8_t* data[256];
  for (int i = 0; i < k_; i++) data[i] = const_cast<uint8_t*>(input.data()) + i * s;
  uint8_t* coding[1] = {output.data()};
  ec_encode_data(static_cast<int>(s), k_, 1, const_cast<uint8_t*>(row_tables_[num - k_].data()),
                 data, coding);
  return {};
}

std::shared_ptr<const FEC::Plan> FEC::PlanFor(const ShareSet& set) const {
  {
    std::lock_guard g(mu_);
    auto it = plans_.find(set);
    if (it != plans_.end()) return it->second;
  }
  auto plan = MakePlan(set);
  std::lock_guard g(mu_);
  if (plans_.size() >= kMaxPlans) plans_.clear();
  plans_.emplace(set, plan);
  return plan;
}

std::shared_ptr<const FEC::Plan> FEC::MakePlan(const ShareSet& set) const {
  const int k = k_;
  auto plan = std::make_shared<Plan>();
  std::vector<uint8_t> extras;
  bool have_data[256] = {};
  for (int r = 0; r < n_; r++) {
    if (!(set[r / 64] >> (r % 64) & 1)) continue;
    if (static_cast<int>(plan->inputs.size()) < k) {
      plan->inputs.push_back(static_cast<uint8_t>(r));
      if (r < k) have_data[r] = true;
    } else {
      extras.push_back(static_cast<uint8_t>(r));
    }
  }
  // Rows of E for the inputs, inverted: data = inv x inputs.
  std::vector<uint8_t> sub(k * k), inv(k * k);
  for (int i = 0; i < k; i++) {
    std::memcpy(&sub[i * k], &matrix_[plan->inputs[i] * k], k);
  }
  gf_invert_matrix(sub.data(), inv.data(), k);  // rows of E are independent: never singular
  std::vector<uint8_t> rows;
  for (int j = 0; j < k; j++) {
    if (have_data[j]) continue;
    plan->outputs.push_back(static_cast<uint8_t>(j));
    rows.insert(rows.end(), &inv[j * k], &inv[j * k] + k);
  }
  plan->missing = static_cast<int>(plan->outputs.size());
  for (uint8_t r : extras) {
    plan->outputs.push_back(r);
    for (int c = 0; c < k; c++) {
      uint8_t acc = 0;
      for (int j = 0; j < k; j++) acc ^= gf_mul(matrix_[r * k + j], inv[j * k + c]);
      rows.push_back(acc);
    }
  }
  plan->all = plan->inputs;
  plan->all.insert(plan->all.end(), extras.begin(), extras.end());
  const int m = static_cast<int>(plan->all.size());
  if (m > k && m < 256) {
    bool used[256] = {};
    for (uint8_t r : plan->all) used[gf::Point(r)] = true;
    // A shift that moves no point onto 0; m < 256 leaves one value free,
    // and when that is 0 itself the points need no shift at all.
    int shift = 1;
    while (shift < 256 && used[shift]) shift++;
    if (shift == 256) shift = 0;
    for (uint8_t r : plan->all) plan->points.push_back(gf::Point(r) ^ static_cast<uint8_t>(shift));
    for (int i = 0; i < m; i++) {
      uint8_t prod = 1;
      for (int j = 0; j < m; j++) {
        if (j != i) prod = gf::Mul(prod, plan->points[i] ^ plan->points[j]);
      }
      plan->weights.push_back(gf::Inv(prod));
    }
  }
  if (!plan->outputs.empty()) {
    plan->tables.resize(static_cast<size_t>(32) * k * plan->outputs.size());
    ec_init_tables(k, static_cast<int>(plan->outputs.size()), rows.data(), plan->tables.data());
  }
  return plan;
}

bool FEC::RunPlan(const Plan& plan, Share* const* by_num, io::ByteSpan dst, uint8_t* check,
                  size_t s) const {
  uint8_t* in[256];
  uint8_t* out[256];
  for (int i = 0; i < k_; i++) in[i] = by_num[plan.inputs[i]]->data.data();
  const int outs = static_cast<int>(plan.outputs.size());
  for (int i = 0; i < outs; i++) {
    out[i] = i < plan.missing ? dst.data() + plan.outputs[i] * s : check + (i - plan.missing) * s;
  }
  // Column by column in chunks, so that the data shares are copied into
  // dst while they are still in cache from the multiply-add.
  uint8_t* cin[256];
  uint8_t* cout[256];
  for (size_t off = 0; off < s; off += kChunk) {
    const size_t len = std::min(kChunk, s - off);
    if (outs > 0) {
      for (int i = 0; i < k_; i++) cin[i] = in[i] + off;
      for (int i = 0; i < outs; i++) cout[i] = out[i] + off;
      ec_encode_data(static_cast<int>(len), k_, outs, const_cast<uint8_t*>(plan.tables.data()), cin,
                     cout);
    }
    for (int i = 0; i < k_; i++) {
      int r = plan.inputs[i];
      if (r < k_) std::memcpy(dst.data() + r * s + off, in[i] + off, len);
    }
  }
  bool ok = true;
  for (int i = plan.missing; i < outs && ok; i++) {
    ok = std::memcmp(out[i], by_num[plan.outputs[i]]->data.data(), s) == 0;
  }
  return ok;
}

errs::Error FEC::Decode(std::span<Share> shares, io::ByteSpan dst) const {
  const int m = static_cast<int>(shares.size());
  if (m < k_) return ErrNotEnoughShares;
  const size_t s = shares[0].data.size();
  if (s > INT_MAX) return errs::Error::New("reedsolomon: share too large");
  Share* by_num[256] = {};
  ShareSet set{};
  for (Share& sh : shares) {
    if (sh.number < 0 || sh.number >= n_) {
      return errs::Errorf("reedsolomon: invalid share number {}", sh.number);
    }
    if (by_num[sh.number]) return errs::Errorf("reedsolomon: duplicate share number {}", sh.number);
    if (sh.data.size() != s) return errs::Error::New("reedsolomon: shares must all have the same length");
    by_num[sh.number] = &sh;
    set[sh.number / 64] |= uint64_t{1} << (sh.number % 64);
  }
  if (dst.size() != s * k_) return errs::Errorf("output length must be {}", s * k_);

  auto plan = PlanFor(set);
  uint8_t* check = Grow(ThreadScratch().check, s * (m - k_));
  if (RunPlan(*plan, by_num, dst, check, s)) return {};
  if (m - k_ < 2) return ErrNotEnoughShares;
  return Correct(*plan, shares, by_num, dst, s);
}

// A wrong share is found from the first byte position where the shares
// disagree: Berlekamp-Welch there names the wrong shares; the stripe is
// then decoded without them and checked at every position against the
// remaining extras. Only when that check fails (errors spread over
// different shares at different positions) is each position corrected on
// its own.
errs::Error FEC::Correct(const Plan& plan, std::span<Share> shares, Share* const* by_num,
                         io::ByteSpan dst, size_t s) const {
  const int m = static_cast<int>(shares.size());
  const int k = k_, e = (m - k) / 2;
  uint8_t xs[256], ys[256] = {}, p[256];
  int nums[256];
  for (int i = 0; i < m; i++) {
    nums[i] = shares[i].number;
    xs[i] = gf::Point(nums[i]);
  }
  // The first position where a re-encoded extra share differs from the one
  // given (the first pass's check outputs are still in the scratch buffer).
  const uint8_t* check = ThreadScratch().check.data();
  size_t first = s;
  for (size_t i = plan.missing; i < plan.outputs.size() && first > 0; i++) {
    const uint8_t* want = check + (i - plan.missing) * s;
    const uint8_t* got = by_num[plan.outputs[i]]->data.data();
    for (size_t t = 0; t < first; t++) {
      if (want[t] != got[t]) {
        first = t;
        break;
      }
    }
  }
  if (first == s) return {};  // cannot happen: the check failed somewhere
  std::vector<int> located;
  if (!plan.points.empty()) {
    if (!Locate(plan, by_num, first, located)) return ErrTooManyErrors;
  } else {
    for (int i = 0; i < m; i++) ys[i] = shares[i].data[first];
    if (!BerlekampWelch(xs, ys, m, k, e, p)) return ErrTooManyErrors;
    for (int i = 0; i < m; i++) {
      if (Eval(p, k, xs[i]) != ys[i]) located.push_back(nums[i]);
    }
  }
  ShareSet good{};
  int bad[256], nbad = 0;
  bool is_bad[256] = {};
  for (int b : located) {
    bad[nbad++] = b;
    is_bad[b] = true;
  }
  for (int i = 0; i < m; i++) {
    if (!is_bad[nums[i]]) good[nums[i] / 64] |= uint64_t{1} << (nums[i] % 64);
  }
  auto good_plan = PlanFor(good);
  uint8_t* check2 = Grow(ThreadScratch().check, s * (m - nbad - k));
  if (RunPlan(*good_plan, by_num, dst, check2, s)) {
    // Re-encode the wrong shares from the rebuilt stripe, then commit.
    uint8_t* fixed = Grow(ThreadScratch().fixed, s * nbad);
    std::vector<uint8_t> rows;
    uint8_t* data[256];
    uint8_t* out[256];
    int parity_rows = 0;
    for (int j = 0; j < k; j++) data[j] = dst.data() + j * s;
    for (int b = 0; b < nbad; b++) {
      if (bad[b] < k) {
        std::memcpy(fixed + b * s, dst.data() + bad[b] * s, s);
      } else {
        rows.insert(rows.end(), &matrix_[bad[b] * k], &matrix_[bad[b] * k] + k);
        out[parity_rows++] = fixed + b * s;
      }
    }
    if (parity_rows > 0 && s > 0) {
      uint8_t* tables = Grow(ThreadScratch().tables, static_cast<size_t>(32) * k * parity_rows);
      ec_init_tables(k, parity_rows, rows.data(), tables);
      ec_encode_data(static_cast<int>(s), k, parity_rows, tables, data, out);
    }
    for (int b = 0; b < nbad; b++) std::memcpy(by_num[bad[b]]->data.data(), fixed + b * s, s);
    return {};
  }
  return CorrectEachPosition(plan, shares, by_num, dst, s);
}

errs::Error FEC::CorrectEachPosition(const Plan& plan, std::span<Share> shares,
                                     Share* const* by_num, io::ByteSpan dst, size_t s) const {
  const int m = static_cast<int>(shares.size());
  const int k = k_, e = (m - k) / 2;
  uint8_t xs[256], ys[256] = {}, p[256];
  for (int i = 0; i < m; i++) xs[i] = gf::Point(shares[i].number);
  // Decode from the first k shares again; positions where every extra share
  // agrees are right as they are.
  uint8_t* check = Grow(ThreadScratch().check, s * (m - k));
  RunPlan(plan, by_num, dst, check, s);
  const int extras = static_cast<int>(plan.outputs.size()) - plan.missing;
  // Corrections are collected and applied only once every position decoded.
  struct Fix {
    uint32_t share;
    uint32_t pos;
    uint8_t value;
  };
  std::vector<Fix> fixes;
  for (size_t t = 0; t < s; t++) {
    bool agree = true;
    for (int i = 0; i < extras && agree; i++) {
      agree = check[i * s + t] == by_num[plan.outputs[plan.missing + i]]->data[t];
    }
    if (agree) continue;
    for (int i = 0; i < m; i++) ys[i] = shares[i].data[t];
    if (!BerlekampWelch(xs, ys, m, k, e, p)) return ErrTooManyErrors;
    for (int i = 0; i < m; i++) {
      uint8_t v = Eval(p, k, xs[i]);
      if (v != ys[i]) fixes.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(t), v});
    }
    for (int j = 0; j < k; j++) dst[j * s + t] = Eval(p, k, gf::Point(j));
  }
  for (const Fix& f : fixes) shares[f.share].data[f.pos] = f.value;
  return {};
}

bool FEC::Locate(const Plan& plan, Share* const* by_num, size_t t, std::vector<int>& bad) const {
  const int m = static_cast<int>(plan.all.size());
  const int nsyn = m - k_;
  // Syndromes S_j = sum_i w_i X_i^j r_i; every codeword gives zeros, so
  // they are the power sums of the errors at their points.
  uint8_t syn[256] = {};
  for (int i = 0; i < m; i++) {
    uint8_t v = gf::Mul(plan.weights[i], by_num[plan.all[i]]->data[t]);
    if (!v) continue;
    for (int j = 0; j < nsyn; j++) {
      syn[j] ^= v;
      v = gf::Mul(v, plan.points[i]);
    }
  }
  // Berlekamp-Massey: the shortest recurrence (error locator C) of S.
  uint8_t c[257] = {1}, b[257] = {1}, tmp[257];
  int len = 0, shift = 1;
  uint8_t last = 1;
  for (int r = 0; r < nsyn; r++) {
    uint8_t d = syn[r];
    for (int i = 1; i <= len; i++) d ^= gf::Mul(c[i], syn[r - i]);
    if (d == 0) {
      shift++;
      continue;
    }
    uint8_t f = gf::Div(d, last);
    if (2 * len <= r) {
      std::memcpy(tmp, c, sizeof(c));
      for (int i = 0; i + shift <= nsyn; i++) c[i + shift] ^= gf::Mul(f, b[i]);
      len = r + 1 - len;
      std::memcpy(b, tmp, sizeof(b));
      last = d;
      shift = 1;
    } else {
      for (int i = 0; i + shift <= nsyn; i++) c[i + shift] ^= gf::Mul(f, b[i]);
      shift++;
    }
  }
  if (len == 0 || len > nsyn / 2) return false;
  // The wrong shares are those whose point's inverse is a root of C.
  bad.clear();
  for (int i = 0; i < m; i++) {
    uint8_t inv = gf::Inv(plan.points[i]), acc = 0;
    for (int j = len; j >= 0; j--) acc = gf::Mul(acc, inv) ^ c[j];
    if (acc == 0) bad.push_back(plan.all[i]);
  }
  return static_cast<int>(bad.size()) == len;
}

bool BerlekampWelch(const uint8_t* x, const uint8_t* y, int m, int k, int e, uint8_t* p) {
  // Unknowns: Q_0..Q_{k+e-1}, then E_0..E_{e-1} of the monic error locator
  // E(x) = x^e + sum E_j x^j. Each point gives Q(x_i) + y_i sum E_j x_i^j =
  // y_i x_i^e (subtraction is addition in characteristic 2).
  const int u = k + 2 * e;
  if (m < u || k < 1 || e < 0) return false;
  const int w = u + 1;
  uint8_t* a = Grow(ThreadScratch().matrix, static_cast<size_t>(m) * w);
  for (int i = 0; i < m; i++) {
    uint8_t* row = a + i * w;
    uint8_t xp = 1;
    for (int j = 0; j < k + e; j++) {
      row[j] = xp;
      if (j < e) row[k + e + j] = gf::Mul(y[i], xp);
      xp = gf::Mul(xp, x[i]);
    }
    if (e == 0) xp = 1;
    else xp = gf::Pow(x[i], e);
    row[u] = gf::Mul(y[i], xp);
  }
  // Reduced row echelon form.
  int pivot_col[512];
  int rank = 0;
  for (int c = 0; c < u && rank < m; c++) {
    int piv = -1;
    for (int r = rank; r < m; r++) {
      if (a[r * w + c]) {
        piv = r;
        break;
      }
    }
    if (piv < 0) continue;
    if (piv != rank) {
      for (int j = 0; j < w; j++) std::swap(a[piv * w + j], a[rank * w + j]);
    }
    uint8_t* prow = a + rank * w;
    uint8_t inv = gf::Inv(prow[c]);
    for (int j = c; j < w; j++) prow[j] = gf::Mul(prow[j], inv);
    for (int r = 0; r < m; r++) {
      if (r == rank) continue;
      uint8_t f = a[r * w + c];
      if (!f) continue;
      uint8_t* row = a + r * w;
      for (int j = c; j < w; j++) row[j] ^= gf::Mul(f, prow[j]);
    }
    pivot_col[rank++] = c;
  }
  for (int r = rank; r < m; r++) {
    if (a[r * w + u]) return false;  // inconsistent
  }
  uint8_t sol[512] = {};
  for (int r = 0; r < rank; r++) sol[pivot_col[r]] = a[r * w + u];
  // Q / E by long division; the remainder must vanish.
  uint8_t rem[512];
  std::memcpy(rem, sol, k + e);
  const uint8_t* el = sol + k + e;  // E_0..E_{e-1}, E_e = 1
  for (int d = k + e - 1; d >= e; d--) {
    uint8_t coef = rem[d];
    p[d - e] = coef;
    if (!coef) continue;
    for (int j = 0; j < e; j++) rem[d - e + j] ^= gf::Mul(coef, el[j]);
    rem[d] = 0;
  }
  for (int j = 0; j < e; j++) {
    if (rem[j]) return false;
  }
  int wrong = 0;
  for (int i = 0; i < m; i++) {
    if (Eval(p, k, x[i]) != y[i]) wrong++;
  }
  return wrong <= e;
}

}  // namespace kuvra::platform::reedsolomon
