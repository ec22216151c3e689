#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "pkg/process/process.h"
#include "platform/cli/text.h"

namespace kuvra::pkg::process {

std::string ConfigText(cli::FlagSet& flags, const std::map<std::string, std::string>& overrides) {
  flags.AddFlagSet(ProcessFlags());
  std::string out;
  flags.VisitAll([&](cli::Flag& f) {  // ascending byte order of keys
    if (f.annotations.contains("setup")) return;
    if (!f.usage.empty()) out += fmt::format("# {}\n", f.usage);
    auto over = overrides.find(f.name);
    bool uncommented = f.annotations.contains("user") || f.changed || over != overrides.end();
    out += uncommented ? fmt::format("{}: ", f.name) : fmt::format("# {}: ", f.name);
    std::string value = over != overrides.end() ? over->second : f.value->String();
    out += f.value->Type() == "string" ? cli::Quote(value) : value;
    out += "\n\n";
  });
  return out;
}

errs::Error SaveConfigWithAllDefaults(cli::FlagSet& flags, const std::string& path,
                                      const std::map<std::string, std::string>& overrides) {
  std::string text = ConfigText(flags, overrides);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errs::FromErrno(fmt::format("open {}", path), errno);
  errs::Error err;
  if (::fchmod(fd, 0600) != 0) err = errs::FromErrno(fmt::format("chmod {}", path), errno);
  std::string_view rest = text;
  while (!err && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errs::FromErrno(fmt::format("write {}", path), errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = errs::FromErrno(fmt::format("close {}", path), errno);
  if (err) return err;
  std::printf("Your configuration is saved to: %s\n", path.c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace kuvra::pkg::process
