// Time: an instant with nanosecond precision that can also hold the zero
// time, 0001-01-01 00:00:00 UTC, which stands for "no time" in the metadata
// records. Converts to and from seconds and nanoseconds since the Unix epoch
// (the fields of a protobuf Timestamp).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace kuvra {

class Time {
 public:
  // Unix seconds of 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The zero time.
  constexpr Time() = default;

  // seconds and nanos since 1970-01-01 UTC; nanos outside [0, 1e9) are
  // carried into seconds.
  static constexpr Time Unix(int64_t seconds, int64_t nanos = 0) {
    seconds += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --seconds;
    }
    Time t;
    t.seconds_ = seconds;
    t.nanos_ = static_cast<int32_t>(nanos);
    return t;
  }
  static Time FromSystem(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return Unix(0, ns);
  }
  static Time Now() { return FromSystem(std::chrono::system_clock::now()); }

  constexpr bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  // Seconds since 1970-01-01 UTC (negative before it).
  constexpr int64_t Seconds() const { return seconds_; }
  // Nanoseconds within the second, in [0, 1e9).
  constexpr int32_t Nanos() const { return nanos_; }

  // The instant as a system clock time. Times outside the clock's range
  // (about the years 1678 to 2262; the zero time included) saturate.
  std::chrono::system_clock::time_point ToSystem() const;

  friend constexpr bool operator==(const Time&, const Time&) = default;
  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
};

}  // namespace kuvra
