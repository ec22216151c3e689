/*
 * Converts byte counts to text and back. Formatting walks a table of units from the largest down,
 * and String chooses between the binary and decimal tables by which base divides the value more
 * often. Set works the other way: it splits off the trailing letters as a unit, parses the rest as
 * a decimal number whatever the process locale, multiplies the two and checks the range. The
 * stored value changes only once all of these steps have succeeded.
 */
#include "internal/memory/size.h"

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include "platform/strings/strings.h"

namespace kuvra::internal::memory {
namespace {

using platform::errs::Errorf;

struct Unit {
  std::string_view name;
  int64_t bytes;
};

// Largest first, so the first unit whose threshold is reached wins.
constexpr std::array<Unit, 6> kBase2Units{{{"EiB", kEiB.Int64()},
                                           {"PiB", kPiB.Int64()},
                                           {"TiB", kTiB.Int64()},
                                           {"GiB", kGiB.Int64()},
                                           {"MiB", kMiB.Int64()},
                                           {"KiB", kKiB.Int64()}}};
constexpr std::array<Unit, 6> kBase10Units{{{"EB", kEb.Int64()},
                                            {"PB", kPb.Int64()},
                                            {"TB", kTb.Int64()},
                                            {"GB", kGb.Int64()},
                                            {"MB", kMb.Int64()},
                                            {"KB", kKb.Int64()}}};

// Suffixes as Set sees them: upper-cased, with the final "B".
constexpr std::array<Unit, 13> kSuffixes{{{"B", kB.Int64()},
                                          {"KB", kKb.Int64()},
                                          {"MB", kMb.Int64()},
                                          {"GB", kGb.Int64()},
                                          {"TB", kTb.Int64()},
                                          {"PB", kPb.Int64()},
                                          {"EB", kEb.Int64()},
                                          {"KIB", kKiB.Int64()},
                                          {"MIB", kMiB.Int64()},
                                          {"GIB", kGiB.Int64()},
                                          {"TIB", kTiB.Int64()},
                                          {"PIB", kPiB.Int64()},
                                          {"EIB", kEiB.Int64()}}};

// Writes one decimal in the chosen unit, so the text may be rounded. Negative values reach no
// threshold and are printed as plain bytes.
std::string Format(int64_t v, const std::array<Unit, 6>& units) {
  if (v == 0) return "0";
  for (const Unit& u : units) {
    // A unit is used from two thirds of its size upwards. For a 1024-byte KiB the integer
    // threshold is 682, so 682 gives "0.7 KiB" and 681 gives "681 B".
    if (v >= u.bytes * 2 / 3) {
      return fmt::format("{:.1f} {}", static_cast<double>(v) / static_cast<double>(u.bytes),
                         u.name);
    }
  }
  return fmt::format("{} B", v);
}

// Counts how often base divides v exactly. Zero is divisible without end, so the test for it is
// needed to stop the loop.
int TrailingFactors(int64_t v, int64_t base) {
  int n = 0;
  while (v != 0 && v % base == 0) {
    v /= base;
    ++n;
  }
  return n;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether s is a decimal floating-point literal: an optional sign, digits
// with an optional fraction (at least one digit in all), and an optional
// exponent with at least one digit.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The "C" locale, so that the decimal point is always ".".
locale_t CLocale() {
  // Created on the first call and then shared by later ones; the initialisation of a local static
  // is thread-safe.
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return loc;
}

// Parses a decimal number the way Set needs it; the error names the text.
// Values too small to represent become zero; too large ones are an error.
Result<double> ParseNumber(std::string_view s) {
  if (!IsDecimalNumber(s)) return Errorf("parsing \"{}\": invalid syntax", s);
  // strtod_l needs a terminating null, which a string_view doesn't promise.
  const std::string copy(s);
  char* end = nullptr;
  // strtod_l sets errno on a range error but doesn't clear it on success, so an old ERANGE could
  // otherwise be mistaken for a new one.
  errno = 0;
  const double v = ::strtod_l(copy.c_str(), &end, CLocale());
  if (end != copy.c_str() + copy.size()) return Errorf("parsing \"{}\": invalid syntax", s);
  // ERANGE can also report a value too small to represent; testing for infinity rejects only
  // overflow.
  if (errno == ERANGE && std::isinf(v)) return Errorf("parsing \"{}\": value out of range", s);
  return v;
}

}  // namespace

// These conversions divide in floating point and keep the fraction: 1536 bytes are 1.5 KiB, not 1.
double Size::KB() const { return Float64() / memory::kKb.Float64(); }
double Size::MB() const { return Float64() / memory::kMb.Float64(); }
double Size::GB() const { return Float64() / memory::kGb.Float64(); }
double Size::TB() const { return Float64() / memory::kTb.Float64(); }
double Size::PB() const { return Float64() / memory::kPb.Float64(); }
double Size::EB() const { return Float64() / memory::kEb.Float64(); }
double Size::KiB() const { return Float64() / memory::kKiB.Float64(); }
double Size::MiB() const { return Float64() / memory::kMiB.Float64(); }
double Size::GiB() const { return Float64() / memory::kGiB.Float64(); }
double Size::TiB() const { return Float64() / memory::kTiB.Float64(); }
double Size::PiB() const { return Float64() / memory::kPiB.Float64(); }
double Size::EiB() const { return Float64() / memory::kEiB.Float64(); }

std::string Size::Base2String() const { return Format(v_, kBase2Units); }
std::string Size::Base10String() const { return Format(v_, kBase10Units); }

std::string Size::String() const {
  // 3000000 divides twice by 1000 and never by 1024, so it prints as "3.0 MB". Ties go to the
  // binary form: 1500 divides by neither and prints as "1.5 KiB".
  if (TrailingFactors(v_, 1024) < TrailingFactors(v_, 1000)) return Base10String();
  return Base2String();
}

Error Size::Set(std::string_view text) {
  if (text.empty()) return Error::New("empty size");

  // Scans back over the trailing letters. "1.5 GiB" splits into "1.5 " and "GiB"; the space left
  // on the number is trimmed before parsing.
  size_t p = text.size();
  while (p > 0 && IsLetter(text[p - 1])) --p;
  // Text made up only of letters, such as "KB", has no number in front of its unit.
  if (p == 0) return Error::New("p out of bounds");

  std::string suffix(text.substr(p));
  for (char& c : suffix) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The final "B" is optional: "2k" is looked up as "KB", "2Mi" as "MIB", and a bare "2" as "B".
  if (suffix.empty() || suffix.back() != 'B') suffix += 'B';

  auto number = ParseNumber(platform::strings::TrimSpace(text.substr(0, p)));
  if (!number) return number.error();

  const Unit* unit = nullptr;
  for (const Unit& u : kSuffixes) {
    if (u.name == suffix) unit = &u;
  }
  if (unit == nullptr) return Errorf("unknown suffix \"{}\"", suffix);

  // 2^63 is exact in double precision; every product in [-2^63, 2^63)
  // truncates to a representable value. NaN fails both tests.
  const double product = *number * static_cast<double>(unit->bytes);
  constexpr double kLimit = 9223372036854775808.0;
  // The upper bound is excluded because 2^63 doesn't fit in int64_t, and converting an
  // out-of-range double is undefined. With a 2^60-byte EiB, "8 EiB" is therefore refused while "-8
  // EiB" is accepted.
  if (!(product >= -kLimit && product < kLimit)) {
    return Errorf("size \"{}\" out of range", text);
  }
  // The cast drops any fraction of a byte, so "1.5" stores 1.
  v_ = static_cast<int64_t>(product);
  return {};
}

}  // namespace kuvra::internal::memory
