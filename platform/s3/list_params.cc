// The query parameters every object listing shares: prefix, delimiter,
// encoding-type and max-keys, checked as S3 checks them.
#include "platform/s3/api_internal.h"

#include <algorithm>

#include "platform/s3/apierror/apierror.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

namespace api_internal {

Result<ListParams> ParseListParams(const Target& t) {
  ListParams p;
  if (const auto* v = t.Query("prefix")) p.prefix = *v;
  if (const auto* v = t.Query("delimiter")) p.delimiter = *v;
  if (const auto* v = t.Query("encoding-type")) {
    if (strings::AsciiLower(*v) != "url") return apierror::Make(apierror::kInvalidEncodingType);
    p.url = true;
  }
  if (const auto* v = t.Query("max-keys")) {
    int64_t n;
    if (!ParseNonNegative(*v, &n) || n > 2147483647) {
      return apierror::Make(apierror::kInvalidMaxKeys);
    }
    p.max_keys = static_cast<int>(std::min<int64_t>(n, 1000));
  }
  return p;
}

}  // namespace api_internal

}  // namespace kuvra::platform::s3
