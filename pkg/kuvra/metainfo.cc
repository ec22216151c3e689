/*
 * Carries out the value operations of the data model: wiping and testing key bytes, mapping
 * ciphers, converting times, building a new object from a request, paging through listings and
 * splitting paths. Both NextPage methods hand their page to one shared template, which picks the
 * cursor and direction, and then build their own option type from its answer. The functions keep
 * no state between calls.
 */
#include "pkg/kuvra/metainfo.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kuvra {

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimized away,
// leaving key bytes behind.
Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool Key::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool Nonce::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

// The default branch also catches numbers cast to Cipher that name no enumerator, so a value read
// from elsewhere maps to EncUnspecified.
CipherSuite ToCipherSuite(Cipher c) {
  switch (c) {
    case Cipher::Unencrypted:
      return CipherSuite::EncNull;
    case Cipher::AESGCM:
      return CipherSuite::EncAESGCM;
    case Cipher::SecretBox:
      return CipherSuite::EncSecretBox;
    default:
      return CipherSuite::EncUnspecified;
  }
}

Cipher ToCipher(CipherSuite s) {
  switch (s) {
    case CipherSuite::EncNull:
      return Cipher::Unencrypted;
    case CipherSuite::EncAESGCM:
      return Cipher::AESGCM;
    case CipherSuite::EncSecretBox:
      return Cipher::SecretBox;
    default:
      return Cipher::Invalid;
  }
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using std::chrono::system_clock;
  using Rep = system_clock::duration::rep;
  using Period = system_clock::duration::period;
  // Ticks per second of the system clock (nanoseconds on Linux).
  constexpr Rep kTicks = Period::den / Period::num;
  // The limit is one second below the largest whole number of seconds that fits, which leaves room
  // for the fraction added below. With nanosecond ticks it is 9223372035, so times some 292 years
  // or more from 1970 saturate at the clock's ends instead of overflowing.
  constexpr Rep kMaxSeconds = std::numeric_limits<Rep>::max() / kTicks - 1;
  if (seconds_ > kMaxSeconds) return system_clock::time_point::max();
  if (seconds_ < -kMaxSeconds) return system_clock::time_point::min();
  Rep ticks = static_cast<Rep>(seconds_) * kTicks + static_cast<Rep>(nanos_) * kTicks / 1'000'000'000;
  return system_clock::time_point(system_clock::duration(ticks));
}

Object CreateObject::Object(const kuvra::Bucket& bucket, const std::string& path) const {
  // The type needs its namespace here, since inside CreateObject the plain name Object means this
  // method.
  kuvra::Object o;
  o.version = 0;
  o.bucket = bucket;
  o.path = path;
  o.is_prefix = false;
  o.metadata = metadata;
  o.content_type = content_type;
  o.expires = expires;
  o.size = -1;
  o.segment_count = -1;
  o.fixed_segment_size = -1;
  // Assigning through the base reference replaces just the scheme fields and leaves the rest of
  // the stream alone.
  o.Redundancy() = Redundancy();
  o.Encryption() = Encryption();
  return o;
}

namespace {

// The cursor and direction of the next page, or nullopt for "nothing further".
template <typename Page, typename NameOf>
std::optional<std::pair<std::string, ListDirection>> Next(ListDirection d, const Page& page, NameOf name) {
  // The emptiness test also protects front() and back() below, which are undefined on an empty
  // vector.
  if (!page.more || page.items.empty()) return std::nullopt;
  switch (d) {
    case ListDirection::Before:
    case ListDirection::Backward:
      // Either backward direction continues as Before, which excludes the cursor, so the entry
      // that ended this page is not listed again.
      return std::pair{name(page.items.front()), ListDirection::Before};
    case ListDirection::Forward:
    case ListDirection::After:
      return std::pair{name(page.items.back()), ListDirection::After};
  }
  // Reached for values outside the enumerators, such as the 0 that default options hold.
  return std::nullopt;
}

}  // namespace

ListOptions ListOptions::NextPage(const ObjectList& page) const {
  auto next = Next(direction, page, [](const kuvra::Object& o) { return o.path; });
  if (!next) return {};
  ListOptions o;
  o.prefix = prefix;
  o.cursor = next->first;
  o.direction = next->second;
  o.limit = limit;
  return o;
}

BucketListOptions BucketListOptions::NextPage(const BucketList& page) const {
  auto next = Next(direction, page, [](const kuvra::Bucket& b) { return b.name; });
  if (!next) return {};
  return BucketListOptions{next->first, next->second, limit};
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = path.find('/', start);
    if (at == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, at - start));
    start = at + 1;
  }
}

// An empty list and a list with one empty component both give "", so splitting the result does not
// always restore the list.
std::string JoinPaths(const std::vector<std::string>& components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += components[i];
  }
  return out;
}

}  // namespace kuvra
