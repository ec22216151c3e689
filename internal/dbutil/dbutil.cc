/*
 * Cuts a database URL at its first "://" into driver and source, so later separators stay in the
 * source.
 */
#include "internal/dbutil/dbutil.h"

namespace kuvra::internal::dbutil {

Result<Connstr> SplitConnstr(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return errs::Errorf("Could not parse DB URL {}", url);
  Connstr c{url.substr(0, sep), url.substr(sep + 3)};
  if (c.driver == "postgres") c.source = url;
  return c;
}

}  // namespace kuvra::internal::dbutil
