// URL-safe base64 without padding (RFC 4648 section 5, no "="), the text
// form of encrypted path components.
#pragma once

#include <string>
#include <string_view>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::encryption {

std::string EncodeBase64URL(io::ConstByteSpan data);

// Decodes text written by EncodeBase64URL. Fails with "illegal base64 data
// at input byte %d" on any character outside the URL-safe alphabet (padding
// "=" included) and on a length that no encoding has (1 mod 4).
Result<io::Bytes> DecodeBase64URL(std::string_view text);

}  // namespace kuvra::pkg::encryption
