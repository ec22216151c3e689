// Database URL helpers.
#pragma once

#include <string>

#include "platform/errs/result.h"

namespace kuvra::internal::dbutil {

struct Connstr {
  std::string driver;  // the scheme before "://"
  std::string source;  // what follows "://"; the whole URL for "postgres"
};

// Splits "driver://source". Without "://" fails with
// "Could not parse DB URL <url>".
Result<Connstr> SplitConnstr(const std::string& url);

}  // namespace kuvra::internal::dbutil
