// The date forms of S3 answers (ISO 8601 in XML, RFC 1123 in headers) and
// the parser of HTTP dates in conditional headers.
#include "platform/s3/api_internal.h"

#include <cstdio>
#include <ctime>

namespace kuvra::platform::s3 {

namespace api_internal {

// Turns points in time into UTC text, with milliseconds for XML answers and whole seconds for
// headers, and reads header dates back, so a time that passes through a header loses its fraction
// of a second.
std::string Iso8601(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  // The division above truncates toward zero, but a time before 1970 needs the floor: -1 ms
  // becomes second -1, and the remainder below gives 999 ms.
  if (ms < 0 && ms % 1000) --secs;
  tm g;
  gmtime_r(&secs, &g);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", g.tm_year + 1900,
                g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec,
                static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

std::string Rfc1123(Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm g;
  gmtime_r(&secs, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}


std::optional<Time> ParseHttpDate(const std::string& s) {
  tm g{};
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                          "%a %b %d %H:%M:%S %Y"}) {
    // Each format starts from zeroed fields, as a failed attempt may have filled some.
    g = tm{};
    const char* end = strptime(s.c_str(), fmt, &g);
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&g));
  }
  return std::nullopt;
}


}  // namespace api_internal

}  // namespace kuvra::platform::s3
