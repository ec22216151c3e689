// Conditional requests: If-Match, If-None-Match, If-Modified-Since and
// If-Unmodified-Since of reads, and their x-amz-copy-source- forms of copies.
#include "platform/s3/api_internal.h"

#include <chrono>

#include "platform/s3/apierror/apierror.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

namespace api_internal {

namespace {

const apierror::ApiError kPreconditionFailed{
    "PreconditionFailed", "At least one of the pre-conditions you specified did not hold", 412};
const apierror::ApiError kNotModified{"NotModified", "Not Modified", 304};

}  // namespace

// Walks the comma-separated items and compares each without its weak prefix and quotes, so etag
// must be passed unquoted. For the list "abc", W/"def" and the etag def, the first item yields
// abc, pos moves from 0 to 6, and the second item is trimmed and stripped to def, which matches.
bool EtagListMatches(const std::string& list, const std::string& etag) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string item(strings::TrimIf(std::string_view(list).substr(pos, comma - pos), IsBlank));
    if (item.starts_with("W/")) item = item.substr(2);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      item = item.substr(1, item.size() - 2);
    }
    if (item == "*" || item == etag) return true;
    // Stepping past the comma also ends the loop: in a last item comma equals list.size(), so pos
    // becomes size + 1 and the condition fails.
    pos = comma + 1;
  }
  return false;
}

// Checks If-Match, If-None-Match, If-Modified-Since and If-Unmodified-Since.
Error CheckConditions(const HttpRequest& http, const ObjectInfo& info, std::string_view prefix) {
  auto header = [&](std::string_view name) { return http.Header(std::string(prefix) + std::string(name)); };
  const auto* im = header("if-match");
  const auto* inm = header("if-none-match");
  if (im && !EtagListMatches(*im, info.etag)) return apierror::Make(kPreconditionFailed);
  // The date is looked at only without If-Match; an entity tag that matched already settles the
  // question, whatever the date says.
  if (!im) {
    if (const auto* ius = header("if-unmodified-since")) {
      auto t = ParseHttpDate(*ius);
      // HTTP dates carry whole seconds, so the stored time is floored first. Otherwise an object
      // changed at 10:00:00.7 would count as newer than its own date of 10:00:00. A date that does
      // not parse is ignored.
      if (t && std::chrono::floor<std::chrono::seconds>(info.mod_time) > *t) {
        return apierror::Make(kPreconditionFailed);
      }
    }
  }
  bool read = http.method == "GET" || http.method == "HEAD";
  if (inm && EtagListMatches(*inm, info.etag)) {
    // A 304 makes sense only for a plain GET or HEAD. With a copy-source prefix, or another
    // method, the same match is answered with 412.
    return apierror::Make(read && prefix.empty() ? kNotModified : kPreconditionFailed);
  }
  if (!inm) {
    if (const auto* ims = header("if-modified-since")) {
      auto t = ParseHttpDate(*ims);
      // An equal second counts as not modified, the exact complement of the comparison for
      // If-Unmodified-Since.
      if (t && std::chrono::floor<std::chrono::seconds>(info.mod_time) <= *t) {
        return apierror::Make(read && prefix.empty() ? kNotModified : kPreconditionFailed);
      }
    }
  }
  return {};
}

}  // namespace api_internal

}  // namespace kuvra::platform::s3
