/*
 * Builds the per-user data path and checks whether a directory is free for setup. ApplicationDir
 * picks its base from the environment, adds the lower-cased parts and passes the list to Join,
 * which relies on Clean to normalise the text without touching the file system. IsValidSetupDir
 * does ask the file system: it queries the directory, then scans its entries.
 */
#include "internal/fpath/fpath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errs/errs.h"
#include "platform/strings/strings.h"

namespace kuvra::internal::fpath {
namespace {

namespace errs = platform::errs;

// An unset variable and an empty one both give "", so ApplicationDir falls back in the same way
// for either.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Joins the non-empty elements with "/" and cleans the result; "" when
// every element is empty.
std::string Join(const std::vector<std::string>& elems) {
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : Clean(joined);
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // These views point into path; the text is copied only when result is built.
  std::vector<std::string_view> out;
  size_t leading_dotdots = 0;  // ".." elements kept at the start of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements after the kept ".." ones can be cancelled. For "../a/.." out is "..", "a"
      // with one leading "..", so the last element removes "a" and the result is "..".
      if (out.size() > leading_dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  // Only a relative path whose elements all cancelled is empty here: "a/.." gives ".", while
  // "/a/.." already has its "/".
  return result.empty() ? "." : result;
}

std::string ApplicationDir(std::span<const std::string_view> parts) {
  std::vector<std::string> elems;
  // The base adds at most three elements: the home directory, ".local" and "share".
  elems.reserve(parts.size() + 3);
  if (std::string xdg = Getenv("XDG_DATA_HOME"); !xdg.empty()) {
    elems.push_back(std::move(xdg));
  } else if (std::string home = Getenv("HOME"); !home.empty()) {
    elems.push_back(std::move(home));
    elems.push_back(".local");
    elems.push_back("share");
  }
  for (std::string_view p : parts) elems.push_back(platform::strings::AsciiLower(p));
  return Join(elems);
}

SetupDirCheck IsValidSetupDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    const int code = errno;
    return {code == ENOENT, errs::FromErrno("stat " + dir, code)};
  }

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {false, errs::FromErrno("open " + dir, errno)};

  SetupDirCheck result{true, {}};
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells the
    // two apart.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) result = {false, errs::FromErrno("readdirent " + dir, errno)};
      break;
    }
    if (std::string_view(entry->d_name) == "config.yaml") {
      result = {false, {}};
      break;
    }
  }
  if (::closedir(d) != 0) {
    result.err = errs::Combine(result.err, errs::FromErrno("close " + dir, errno));
  }
  return result;
}

}  // namespace kuvra::internal::fpath
