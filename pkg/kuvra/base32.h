// RFC 4648 base32 with the standard alphabet ("A-Z2-7") and no padding.
#pragma once

#include <string>
#include <string_view>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra {

// Base32 text of data, without padding.
std::string Base32Encode(io::ConstByteSpan data);

// The bytes of an unpadded base32 text. A character outside the alphabet
// ("=" and lower case included) or a final group of 1, 3 or 6 characters
// fails with "illegal base32 data at input byte N".
Result<io::Bytes> Base32Decode(std::string_view text);

}  // namespace kuvra
