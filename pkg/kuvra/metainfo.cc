#include "pkg/kuvra/metainfo.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kuvra {

Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool Key::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool Nonce::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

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
  constexpr Rep kMaxSeconds = std::numeric_limits<Rep>::max() / kTicks - 1;
  if (seconds_ > kMaxSeconds) return system_clock::time_point::max();
  if (seconds_ < -kMaxSeconds) return system_clock::time_point::min();
  Rep ticks = static_cast<Rep>(seconds_) * kTicks + static_cast<Rep>(nanos_) * kTicks / 1'000'000'000;
  return system_clock::time_point(system_clock::duration(ticks));
}

Object CreateObject::Object(const kuvra::Bucket& bucket, const std::string& path) const {
  kuvra::Object o;
  o.Version = 0;
  o.Bucket = bucket;
  o.Path = path;
  o.IsPrefix = false;
  o.Metadata = Metadata;
  o.ContentType = ContentType;
  o.Expires = Expires;
  o.Size = -1;
  o.SegmentCount = -1;
  o.FixedSegmentSize = -1;
  o.Redundancy() = Redundancy();
  o.Encryption() = Encryption();
  return o;
}

namespace {

// The cursor and direction of the next page, or nullopt for "nothing further".
template <typename Page, typename NameOf>
std::optional<std::pair<std::string, ListDirection>> Next(ListDirection d, const Page& page, NameOf name) {
  if (!page.More || page.Items.empty()) return std::nullopt;
  switch (d) {
    case ListDirection::Before:
    case ListDirection::Backward:
      return std::pair{name(page.Items.front()), ListDirection::Before};
    case ListDirection::Forward:
    case ListDirection::After:
      return std::pair{name(page.Items.back()), ListDirection::After};
  }
  return std::nullopt;
}

}  // namespace

ListOptions ListOptions::NextPage(const ObjectList& page) const {
  auto next = Next(Direction, page, [](const kuvra::Object& o) { return o.Path; });
  if (!next) return {};
  ListOptions o;
  o.Prefix = Prefix;
  o.Cursor = next->first;
  o.Direction = next->second;
  o.Limit = Limit;
  return o;
}

BucketListOptions BucketListOptions::NextPage(const BucketList& page) const {
  auto next = Next(Direction, page, [](const kuvra::Bucket& b) { return b.Name; });
  if (!next) return {};
  return BucketListOptions{next->first, next->second, Limit};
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

std::string JoinPaths(const std::vector<std::string>& components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += components[i];
  }
  return out;
}

}  // namespace kuvra
