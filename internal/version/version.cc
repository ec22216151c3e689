/*
 * Turns four link-time texts into one Info value and renders it as text, JSON and named numbers.
 * Parse checks the texts through ParseDecimal and NewSemVer; Build runs it once on Linked() and
 * keeps the result for the life of the process. DebugHandler serves that value as JSON. Times that
 * are not marked UTC are printed through LocalOffset, so their text follows the time zone the
 * process has at the moment of printing.
 */
#include "internal/version/version.h"

#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/cli/text.h"
#include "platform/strings/strings.h"

namespace kuvra::internal::version {
namespace {

// "YYYY-MM-DDTHH:MM:SS" of t shifted by offset seconds.
std::string CivilText(Time t, int64_t offset) {
  using namespace std::chrono;
  auto shifted = t + seconds(offset);
  // Rounds down instead of towards zero: for a time before 1970 truncation would pick the
  // following day and leave a negative time of day.
  auto days = floor<std::chrono::days>(shifted);
  year_month_day ymd{days};
  hh_mm_ss hms{shifted - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Seconds east of UTC at the instant t, so daylight saving in force at t counts; the zone "EST5"
// gives -18000. The broken-down local time goes to out when the caller wants it.
int64_t LocalOffset(Time t, std::tm* out = nullptr) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  if (out) *out = tm;
  return tm.tm_gmtoff;
}

// A signed decimal 64-bit number (no base prefixes).
Result<int64_t> ParseDecimal(std::string_view s) {
  std::string_view t = s;
  // std::from_chars takes a leading minus but no plus, so the plus is removed here.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  // The number must use up the whole text, so "12x" fails. With its plus removed "+-5" would read
  // as -5, hence the sign test. Testing t.empty() first keeps s[0] from being read on an empty
  // text.
  if (t.empty() || p != t.data() + t.size() || (s[0] == '+' && t[0] == '-') || ec == std::errc::invalid_argument) {
    return errs::Errorf("parsing {}: invalid syntax", platform::cli::Quote(s));
  }
  if (ec == std::errc::result_out_of_range) return errs::Errorf("parsing {}: value out of range", platform::cli::Quote(s));
  return v;
}

}  // namespace

std::string SemVer::String() const { return fmt::format("v{}.{}.{}", major, minor, patch); }

Result<SemVer> NewSemVer(std::string_view text) {
  // The whole text must be: an optional "v", then three runs of decimal
  // digits separated by ".".
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  std::string_view nums[3];
  for (int i = 0; i < 3; i++) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') n++;
    if (n == 0) return Error::New("invalid semantic version for build");
    nums[i] = rest.substr(0, n);
    rest.remove_prefix(n);
    // A dot is required after the first and second number only, so "1.2" fails here when the text
    // runs out, and "1..3" fails above on its empty second number.
    if (i < 2) {
      if (rest.empty() || rest[0] != '.') return Error::New("invalid semantic version for build");
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return Error::New("invalid semantic version for build");
  SemVer v;
  // Only runs of digits get this far, so the one failure left for ParseDecimal is a number that
  // does not fit 64 bits.
  KUVRA_ASSIGN_OR_RETURN(v.major, ParseDecimal(nums[0]));
  KUVRA_ASSIGN_OR_RETURN(v.minor, ParseDecimal(nums[1]));
  KUVRA_ASSIGN_OR_RETURN(v.patch, ParseDecimal(nums[2]));
  return v;
}

std::string Info::TimestampRFC3339() const {
  int64_t offset = timestamp_utc ? 0 : LocalOffset(timestamp);
  // The sign is taken off before the division so that it cannot show up in both parts: -12600
  // becomes "-03:30". A local zone with offset 0 prints "Z" as well.
  std::string zone = offset == 0 ? "Z"
                                 : fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+',
                                               std::abs(offset) / 3600, std::abs(offset) % 3600 / 60);
  return CivilText(timestamp, offset) + zone;
}

std::string Info::TimestampRFC822() const {
  std::tm tm{};
  LocalOffset(timestamp, &tm);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{:02} {} {:02} {:02}:{:02} {}", tm.tm_mday, months[tm.tm_mon], (tm.tm_year + 1900) % 100,
                     tm.tm_hour, tm.tm_min, tm.tm_zone ? tm.tm_zone : "UTC");
}

Result<std::string> Info::Marshal() const {
  // The ordered variant keeps the keys in insertion order; the plain json type would sort them by
  // name.
  nlohmann::ordered_json j;
  j["timestamp"] = TimestampRFC3339();
  if (!commit_hash.empty()) j["commitHash"] = commit_hash;
  j["version"] = {{"major", version.major}, {"minor", version.minor}, {"patch", version.patch}};
  if (release) j["release"] = true;
  return j.dump();
}

void Info::Stats(const std::function<void(std::string_view, double)>& report) const {
  // Zero means not computed yet. Threads that race here compute the same CRC and store the same
  // value, so no lock is needed. An empty hash has CRC 0 and is simply computed again.
  uint32_t crc = commit_hash_crc_.load(std::memory_order_acquire);
  if (crc == 0) {
    crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(commit_hash.data()), static_cast<uInt>(commit_hash.size())));
    commit_hash_crc_.store(crc, std::memory_order_release);
  }
  report("release", release ? 1 : 0);
  report("timestamp", static_cast<double>(timestamp.time_since_epoch().count()));
  report("commit", crc);
  report("major", static_cast<double>(version.major));
  report("minor", static_cast<double>(version.minor));
  report("patch", static_cast<double>(version.patch));
}

Result<Info> Parse(const LinkValues& v) {
  Info info;
  // Must come before the timestamp is read, because ParseDecimal rejects an empty text.
  if (v.timestamp.empty() && v.commit.empty() && v.version.empty() && v.release.empty()) return info;
  auto parsed = ParseDecimal(v.timestamp);
  if (!parsed) return errs::Errorf("invalid timestamp: {}", parsed.error().Message());
  int64_t ts = *parsed;
  info.timestamp = Time(std::chrono::seconds(ts));
  info.timestamp_utc = false;
  info.commit_hash = v.commit;
  info.release = platform::strings::AsciiLower(v.release) == "true";
  KUVRA_ASSIGN_OR_RETURN(info.version, NewSemVer(v.version));
  if (ts == 0 || info.commit_hash.empty()) info.release = false;
  return info;
}

const Info& Build() {
  // A function-local static is initialised once even when several threads arrive together. The
  // object is never deleted, so the reference stays valid during shutdown too.
  static const Info* build = [] {
    auto r = Parse(Linked());
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      std::fflush(stderr);
      // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
      // flush before it.
      std::_Exit(2);
    }
    return new Info(*r);
  }();
  return *build;
}

DebugAnswer DebugHandler() {
  auto j = Build().Marshal();
  if (!j) return {500, "", ""};
  return {200, "application/json", *j + "\n"};
}

}  // namespace kuvra::internal::version
