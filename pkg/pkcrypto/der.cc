/*
 * Reads DER elements off the front of a span without copying: the results point into the input,
 * which must outlive them.
 */
#include "pkg/pkcrypto/der.h"

namespace kuvra::pkg::pkcrypto::der {

std::optional<Element> Next(io::ConstByteSpan& in) {
  if (in.size() < 2) return std::nullopt;
  uint8_t tag = in[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // multi-byte tags are not used here
  size_t pos = 2;
  size_t len = in[1];
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;  // indefinite or absurd
    len = 0;
    // Length bytes are big-endian: 82 01 0a gives 266 with the content at offset 4, while 81 7f is
    // refused below because 127 fits the short form.
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80 || (n > 1 && in[2] == 0)) return std::nullopt;  // not minimal
    pos += n;
  }
  // Subtracting from the size, which is at least pos here, avoids an overflow in pos + len.
  if (len > in.size() - pos) return std::nullopt;
  Element e{tag, in.subspan(0, pos + len), in.subspan(pos, len)};
  in = in.subspan(pos + len);
  return e;
}

std::optional<Element> Expect(io::ConstByteSpan& in, uint8_t tag) {
  // Works on a copy so that a mismatch leaves in where it was.
  io::ConstByteSpan copy = in;
  auto e = Next(copy);
  if (!e || e->tag != tag) return std::nullopt;
  in = copy;
  return e;
}

}  // namespace kuvra::pkg::pkcrypto::der
