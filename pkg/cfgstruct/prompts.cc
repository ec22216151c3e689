/*
 * Asks the person at the terminal for a satellite address, an API key and an encryption
 * passphrase. The prompt logic works on whatever descriptors it is given, and thin wrappers bind
 * it to standard input and output. Visible answers are read as one word per line; the passphrase
 * is read as a whole line with echo off. A satellite answer is first resolved against the numbered
 * list, then completed with the host or port of a default address.
 */
#include "pkg/cfgstruct/prompts.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "pkg/cfgstruct/satellites.h"
#include "platform/cli/signals.h"

namespace kuvra::pkg::cfgstruct {
namespace {

errs::Error WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::FromErrno("write", errno);
    }
    // A write may take only part of the text, so just the accepted bytes are dropped and the loop
    // sends the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads one byte; 0 at the end of input, -1 on error (errno set).
int ReadByte(int fd, char& c) {
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

// The line feed is left out because ReadWordLine must tell the end of the line from a gap.
// Counting the carriage return as blank makes "abc\r\n" read as "abc".
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads one word and then the end of the line. An empty line or the end of
// input gives ""; text after the word is an error (the rest of the line is
// consumed). Input is read byte by byte so that nothing after the line is
// taken from the descriptor.
Result<std::string> ReadWordLine(int in) {
  std::string word;
  char c = 0;
  int r;
  while ((r = ReadByte(in, c)) == 1 && IsSpace(c)) {}
  if (r < 0) return errs::FromErrno("read", errno);
  if (r == 0 || c == '\n') return word;
  word += c;
  while ((r = ReadByte(in, c)) == 1 && !IsSpace(c) && c != '\n') word += c;
  if (r < 0) return errs::FromErrno("read", errno);
  if (r == 0 || c == '\n') return word;
  while ((r = ReadByte(in, c)) == 1 && IsSpace(c)) {}
  if (r < 0) return errs::FromErrno("read", errno);
  if (r == 0 || c == '\n') return word;
  // Draining the line keeps its leftovers from being taken as the answer to the next prompt: for
  // "a b\n" the loop above stops at 'b', and this one eats up to the line feed.
  while ((r = ReadByte(in, c)) == 1 && c != '\n') {}
  return Error::New("expected newline");
}

// Writes prompt to out and reads one line from the terminal on in with echo
// switched off (before the prompt is written, so that nothing typed early is
// echoed), then writes a line feed. A SIGINT or SIGTERM that ends the
// process meanwhile (Ctrl-C) first puts the terminal's settings back.
Result<std::string> ReadPassword(int in, int out, std::string_view prompt) {
  termios old{};
  if (tcgetattr(in, &old) != 0) {
    // Saved first, since writing the prompt may overwrite errno. This path is also taken when the
    // descriptor is not a terminal.
    int e = errno;
    KUVRA_RETURN_IF_ERROR(WriteAll(out, prompt));
    return errs::FromErrno("read passphrase", e);
  }
  // Taken before echo goes off, reset only after it is back on.
  cli::SignalSubscription restore_on_signal =
      cli::SubscribeSignalExit([in, old](int) { tcsetattr(in, TCSANOW, &old); });
  termios quiet = old;
  // Canonical mode leaves line editing such as backspace to the terminal, ISIG keeps Ctrl-C
  // raising a signal, and ICRNL turns Enter's carriage return into the line feed that ends the
  // loop below.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(in, TCSANOW, &quiet) != 0) return errs::FromErrno("read passphrase", errno);
  std::string line;
  errs::Error err = WriteAll(out, prompt);
  // From here on failures are kept in err and leave by break, not return, so that the terminal's
  // settings are put back before the function ends.
  while (!err) {
    char c = 0;
    int r = ReadByte(in, c);
    if (r < 0) {
      err = errs::FromErrno("read passphrase", errno);
      break;
    }
    if (r == 0) {
      // End of input with nothing typed is an error, whereas a bare line feed gives an empty
      // passphrase. Text cut off by the end of input is accepted.
      if (line.empty()) err = Error::New("EOF");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  tcsetattr(in, TCSANOW, &old);
  restore_on_signal.Reset();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (err) return err;
  KUVRA_RETURN_IF_ERROR(WriteAll(out, "\n"));
  return line;
}

}  // namespace

// Built once on first use and never freed, so the reference stays valid until the process ends.
// Null and empty entries are skipped, and it stops at three because the prompt accepts only the
// digits 1 to 3.
const std::vector<std::string>& KnownSatellites() {
  static const std::vector<std::string>* list = [] {
    auto* v = new std::vector<std::string>();
    for (const char* s : kSetupSatellites) {
      if (s && *s) v->emplace_back(s);
      if (v->size() == 3) break;
    }
    return v;
  }();
  return *list;
}

// Splits at the colon before the port and strips the brackets of an IPv6 host: "[::1]:80" gives
// "::1" and "80". Either part may come back empty, as in ":80", and the port is not checked to be
// a number.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return errs::Errorf("address {}: {}", addr, why); };
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return fail("missing port in address");
    host = std::string(addr.substr(1, end - 1));
    port = std::string(addr.substr(end + 2));
    if (host.find('[') != std::string::npos || port.find(']') != std::string::npos) return fail("unexpected ']' in address");
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    // The split was at the last colon, so another one in the host means an IPv6 address without
    // brackets.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos || port.find_first_of("[]") != std::string::npos) {
      return fail("unexpected '[' in address");
    }
  }
  return std::pair{host, port};
}

// Puts back the brackets that SplitHostPort strips, so a host containing colons can be split
// again.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Fills in what addr lacks. With the default "d:9", "" gives "d:9", "h" and "h:" give "h:9", and
// ":5" gives "d:5". The default is split first, so a malformed or empty one fails even when addr
// is complete.
Result<std::string> ApplyDefaultHostAndPortToAddr(std::string_view addr, std::string_view default_addr) {
  KUVRA_ASSIGN_OR_RETURN(auto def, SplitHostPort(default_addr));
  auto& [def_host, def_port] = def;
  size_t first = addr.find(':');
  if (first != std::string_view::npos) {
    size_t second = addr.find(':', first + 1);
    std::string_view part1 = addr.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    // Text on both sides of the first colon counts as complete, and the address is returned as
    // typed.
    if (first > 0 && !part1.empty()) return std::string(addr);
  }
  if (first == std::string_view::npos) {
    if (addr.empty()) return std::string(default_addr);
    return JoinHostPort(addr, def_port);
  }
  if (first == 0) return JoinHostPort(def_host, addr.substr(1));
  return JoinHostPort(addr.substr(0, first), def_port);
}

Result<std::string> PromptForSatelliteOn(int in, int out, const std::vector<std::string>& satellites,
                                         const std::string& default_addr) {
  std::string text = "\nPick satellite to use:\n";
  for (size_t i = 0; i < satellites.size(); i++) text += fmt::format("  [{}] {}\n", i + 1, satellites[i]);
  text += "Please enter numeric choice or enter satellite address manually [1]: ";
  KUVRA_RETURN_IF_ERROR(WriteAll(out, text));
  KUVRA_ASSIGN_OR_RETURN(std::string answer, ReadWordLine(in));
  if (answer.empty() && !satellites.empty()) answer = satellites[0];
  if (answer.empty()) return Error::New("satellite address cannot be empty");
  // A single character is always taken as a menu choice: '2' gives index 1. With two satellites
  // listed, '3' passes the digit check but is refused by the size check.
  if (answer.size() == 1) {
    char c = answer[0];
    if (c < '1' || c > '3') return Error::New("Satellite address cannot be one character");
    size_t idx = static_cast<size_t>(c - '1');
    if (idx >= satellites.size()) return errs::Errorf("no satellite is listed as choice {}", c);
    answer = satellites[idx];
  }
  return ApplyDefaultHostAndPortToAddr(answer, default_addr);
}

// The option's current value serves as the default address. If the option is not found, the
// default is empty and completing the address fails with "missing port in address".
Result<std::string> PromptForSatelitte(cli::Command& cmd) {
  cmd.MergeFlags();
  cli::Flag* f = cmd.Flags().Lookup("satellite-addr");
  std::string def = f ? f->value->String() : "";
  return PromptForSatelliteOn(STDIN_FILENO, STDOUT_FILENO, KnownSatellites(), def);
}

// The key must be a single word: blanks around it are dropped, and a second word on the line is an
// error.
Result<std::string> PromptForAPIKeyOn(int in, int out) {
  KUVRA_RETURN_IF_ERROR(WriteAll(out, "Enter your API key: "));
  KUVRA_ASSIGN_OR_RETURN(std::string key, ReadWordLine(in));
  if (key.empty()) return Error::New("API key cannot be empty");
  return key;
}

Result<std::string> PromptForAPIKey() { return PromptForAPIKeyOn(STDIN_FILENO, STDOUT_FILENO); }

Result<std::string> PromptForEncryptionKeyOn(int in, int out) {
  KUVRA_ASSIGN_OR_RETURN(std::string first, ReadPassword(in, out, "Enter your encryption passphrase: "));
  KUVRA_ASSIGN_OR_RETURN(std::string second, ReadPassword(in, out, "Enter your encryption passphrase again: "));
  if (first != second) return Error::New("encryption passphrases doesn't match");
  // An empty passphrase is accepted with only this warning, so callers must be ready for an empty
  // result. A mismatch, by contrast, fails at once without asking again.
  if (first.empty()) KUVRA_RETURN_IF_ERROR(WriteAll(out, "Warning: Encryption passphrase is empty!\n"));
  return first;
}

Result<std::string> PromptForEncryptionKey() { return PromptForEncryptionKeyOn(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace kuvra::pkg::cfgstruct
