// File-system paths the gateway derives at start-up: the per-user
// application directory, and the test that refuses to set up over an
// existing configuration.
//
// Both functions keep no state; they read the environment and the file
// system at the time of the call and are safe to call from any thread (as
// far as getenv is).
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace kuvra::internal::fpath {

// The per-user data directory joined with the lower-cased parts:
// $XDG_DATA_HOME when it is non-empty, else $HOME/.local/share, else
// nothing (then the result is the relative path of the parts). The result
// is cleaned (see Clean). Never fails.
//   ApplicationDir({"kuvra", "gateway"})  ->  "/home/u/.local/share/kuvra/gateway"
std::string ApplicationDir(std::span<const std::string_view> parts);
inline std::string ApplicationDir(std::initializer_list<std::string_view> parts) {
  return ApplicationDir(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// Whether setup may write a configuration into dir, and the error met on the
// way (operating-system errors, with their errno, unchanged):
//   - dir missing: valid = true, together with the not-found error (ENOENT);
//   - dir cannot be queried otherwise, or opened, or read (a regular file
//     included): valid = false and the error;
//   - dir holds an entry named "config.yaml" (file or directory): false, no error;
//   - otherwise: true, no error.
// A failure to close the directory is combined with the returned error.
struct SetupDirCheck {
  bool valid = false;
  Error err;
};
SetupDirCheck IsValidSetupDir(const std::string& dir);

// Lexical clean-up of a slash-separated path: repeated separators and "."
// elements removed, ".." resolved against the element before it (dropped
// at the root, kept at the start of a relative path), no trailing slash
// except for the root. The empty path gives ".".
std::string Clean(std::string_view path);

}  // namespace kuvra::internal::fpath
