// Byte sizes that print and parse with decimal (KB = 1000) and binary
// (KiB = 1024) units; the value type of every size setting.
//
//   memory::Size s;
//   if (auto err = s.Set("64MiB")) ...;   // s == 64 * memory::kMiB
//   s.String();                            // "64.0 MiB"
//
// Size is a plain value: copyable, and safe to share read-only.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/result.h"

namespace kuvra::internal::memory {

class Size {
 public:
  constexpr Size() = default;
  constexpr explicit Size(int64_t bytes) : v_(bytes) {}

  constexpr int64_t Int() const { return v_; }
  constexpr int64_t Int64() const { return v_; }
  // The low 32 bits of the value; no range check.
  constexpr int32_t Int32() const { return static_cast<int32_t>(static_cast<uint32_t>(v_)); }
  constexpr double Float64() const { return static_cast<double>(v_); }

  // The value divided by the unit of the same name.
  double KB() const;
  double MB() const;
  double GB() const;
  double TB() const;
  double PB() const;
  double EB() const;
  double KiB() const;
  double MiB() const;
  double GiB() const;
  double TiB() const;
  double PiB() const;
  double EiB() const;

  // Base10String when the value has more trailing factors of 1000 than of
  // 1024, else Base2String: 1000 -> "1.0 KB", 1536 -> "1.5 KiB", 100 -> "100 B".
  std::string String() const;
  // "0" for zero; "<n> B" for negative values and values below two thirds of
  // the smallest unit; otherwise one decimal and the largest unit of which
  // the value reaches two thirds ("0.7 KiB" for 682).
  std::string Base2String() const;
  std::string Base10String() const;

  // Parses text: a decimal number (blanks around it allowed) followed by an
  // optional unit (B, KB..EB, KiB..EiB; any case; the final B optional).
  // Fails with "empty size", "p out of bounds", "unknown suffix \"XB\"", the
  // number's parse error, or an out-of-range error when the result does not
  // fit in 64 signed bits; the value is unchanged after any failure.
  Error Set(std::string_view text);

  // The type name shown beside a size option.
  static std::string Type() { return "memory.Size"; }

  friend constexpr auto operator<=>(Size a, Size b) = default;
  friend constexpr Size operator+(Size a, Size b) { return Size(a.v_ + b.v_); }
  friend constexpr Size operator-(Size a, Size b) { return Size(a.v_ - b.v_); }
  friend constexpr Size operator*(int64_t k, Size s) { return Size(k * s.v_); }
  friend constexpr Size operator*(Size s, int64_t k) { return Size(s.v_ * k); }

 private:
  int64_t v_ = 0;
};

inline constexpr Size kB{1};
inline constexpr Size kKb{1000};
inline constexpr Size kMb{1000 * kKb.Int64()};
inline constexpr Size kGb{1000 * kMb.Int64()};
inline constexpr Size kTb{1000 * kGb.Int64()};
inline constexpr Size kPb{1000 * kTb.Int64()};
inline constexpr Size kEb{1000 * kPb.Int64()};
inline constexpr Size kKiB{1024};
inline constexpr Size kMiB{1024 * kKiB.Int64()};
inline constexpr Size kGiB{1024 * kMiB.Int64()};
inline constexpr Size kTiB{1024 * kGiB.Int64()};
inline constexpr Size kPiB{1024 * kTiB.Int64()};
inline constexpr Size kEiB{1024 * kPiB.Int64()};

}  // namespace kuvra::internal::memory
