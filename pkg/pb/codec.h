// Encoding and decoding of protocol messages by the network's conventions,
// on top of the protobuf runtime:
//   - identifier fields (bytes fields marked with the customtype option) are
//     always written with their full size, an unset one as zero bytes;
//   - a decoded identifier of another length than its type's size fails the
//     whole decode with the identifier type's error (a present but empty
//     identifier reads as the zero ID, like an absent one);
//   - text fields are checked for UTF-8: encoding still returns every byte
//     beside the error "proto: field \"<message>.<Member>\" contains invalid
//     UTF-8"; decoding returns that error too;
//   - truncated input fails with "unexpected EOF", wire types 4, 6 and 7 with
//     "proto: can't skip unknown wire type N"; unknown fields are kept.
//
// Messages are not locked: a message must not change while it is encoded.
// All functions are safe for concurrent use on different messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "platform/errs/result.h"

namespace kuvra::pkg::pb {

// The bytes of an encoding together with its error. The bytes are complete
// also when err reports invalid UTF-8; on any other error they are empty.
struct EncodeResult {
  std::string bytes;
  Error err;
};

// Encodes m. Map entries come in no fixed order.
EncodeResult Encode(const google::protobuf::Message& m);
// Encodes m with map entries sorted by key.
EncodeResult EncodeDeterministic(const google::protobuf::Message& m);

// Clears *m and decodes in into it. On error *m holds what could be decoded
// (possibly nothing).
Error Decode(std::string_view in, google::protobuf::Message* m);

// Checks a message that the runtime decoded by itself (a gRPC answer): every
// identifier must be empty (the zero ID) or have its type's size, every
// element of an identifier list exactly its size. Returns the identifier
// type's error for the first offending field.
Error CheckIdentifiers(const google::protobuf::Message& m);

// Checks every text field of m, map keys and values included; returns the
// invalid-UTF-8 error for the first one that is not valid UTF-8.
Error CheckUTF8(const google::protobuf::Message& m);

// Makes the identifier conventions explicit in m: every empty identifier
// becomes its type's size of zero bytes, every always-present message field
// is set. Encode does this on a copy by itself.
void FillIdentifiers(google::protobuf::Message* m);

// Readies m to be handed to the runtime's own encoder (the gRPC stubs):
// fails with the identifier type's error for an identifier of a wrong length
// and with the invalid-UTF-8 error for a bad text; otherwise returns m itself,
// or a copy with the identifiers filled in (see FillIdentifiers), kept in
// *holder, when m has empty identifiers.
Result<const google::protobuf::Message*> ForSending(
    const google::protobuf::Message& m, std::unique_ptr<google::protobuf::Message>* holder);

// Typed form of ForSending.
template <typename M>
Result<const M*> ForSending(const M& m, std::unique_ptr<google::protobuf::Message>* holder) {
  KUVRA_ASSIGN_OR_RETURN(const google::protobuf::Message* out,
                         ForSending(static_cast<const google::protobuf::Message&>(m), holder));
  return static_cast<const M*>(out);
}

// Whether s is valid UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace kuvra::pkg::pb
