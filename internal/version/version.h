// The program's build information: version, release or development build, commit hash and build time, taken from values that
// the build links in and parsed once at program start into Build().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errs/result.h"

namespace kuvra::internal::version {

struct SemVer {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  // "v<major>.<minor>.<patch>".
  std::string String() const;
  bool IsZero() const { return major == 0 && minor == 0 && patch == 0; }
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses "1.2.3" or "v1.2.3" exactly; otherwise the error "invalid semantic
// version for build", or the number's reading error when out of range.
Result<SemVer> NewSemVer(std::string_view text);

using Time = std::chrono::sys_seconds;
// The zero point in time: 0001-01-01T00:00:00Z (Unix second -62135596800).
inline constexpr Time kZeroTime{std::chrono::seconds(-62135596800LL)};

struct Info {
  Info() = default;
  Info(const Info& o)
      : timestamp(o.timestamp),
        timestamp_utc(o.timestamp_utc),
        commit_hash(o.commit_hash),
        version(o.version),
        release(o.release) {}
  Info& operator=(const Info& o) {
    timestamp = o.timestamp;
    timestamp_utc = o.timestamp_utc;
    commit_hash = o.commit_hash;
    version = o.version;
    release = o.release;
    commit_hash_crc_.store(0);
    return *this;
  }

  Time timestamp = kZeroTime;
  // Whether the timestamp is stored in UTC (the zero time) rather than in the
  // local time zone; only changes how it is printed.
  bool timestamp_utc = true;
  std::string commit_hash;
  SemVer version;
  bool release = false;

  // JSON: {"timestamp":"<RFC 3339>","commitHash":"...","version":{"major":..,
  // "minor":..,"patch":..},"release":true}; commitHash left out when empty,
  // release when false. Never fails.
  Result<std::string> Marshal() const;
  // Reports "release", "timestamp", "commit" (CRC-32 of the commit hash),
  // "major", "minor", "patch" in this order. Safe for concurrent use.
  void Stats(const std::function<void(std::string_view, double)>& report) const;
  // The timestamp as RFC 3339 text with its zone offset.
  std::string TimestampRFC3339() const;
  // The timestamp as "02 Jan 06 15:04 MST" in the local time zone.
  std::string TimestampRFC822() const;

 private:
  mutable std::atomic<uint32_t> commit_hash_crc_{0};
};

// The four link-time texts (empty when the build sets none).
struct LinkValues {
  std::string timestamp;  // decimal Unix seconds
  std::string commit;
  std::string version;
  std::string release;  // "true" (any case) for a release build
};

// Builds the information from link-time texts: all empty gives the empty
// (development) Info; a timestamp that is not a number gives "invalid
// timestamp: <reason>"; a bad version gives NewSemVer's error. A zero
// timestamp or an empty commit makes it a development build.
Result<Info> Parse(const LinkValues& v);

// The link-time texts of this program.
LinkValues Linked();

// The build information of this program, parsed on first use; a malformed
// link-time value stops the program with its message.
const Info& Build();

// The answer behind the debug route "/version/".
struct DebugAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};
// Status 200, "application/json" and the JSON of Build() with a line feed;
// status 500 with no body when encoding fails.
DebugAnswer DebugHandler();

}  // namespace kuvra::internal::version
