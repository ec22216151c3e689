/*
 * Encodes, decodes, signs and verifies revocation records. A serialised record is two
 * length-prefixed messages: a fixed definition that names the fields and their types, then the
 * value, whose fields are numbered by that definition. Marshal writes both with the Put helpers;
 * Unmarshal reads them back through Reader and ReadRecord, finding fields by name. Signatures
 * cover TBSBytes, a separate hash with its own integer format, so the wire encoding can vary
 * without affecting them.
 */
#include "pkg/peertls/extensions/revocation.h"

#include <string_view>
#include <vector>

#include "pkg/pkcrypto/hash.h"
#include "pkg/pkcrypto/sign.h"

namespace kuvra::pkg::peertls::extensions {

const kuvra::Error ErrRevokedCert = ErrRevocation.New("a certificate in the chain is revoked");
const kuvra::Error ErrRevocationTimestamp = kExtensionError.New("revocation timestamp is older than last known revocation");

namespace {

// The definition message of the record type, id 65.
constexpr uint8_t kDefinition[] = {
    0x40, 0xff, 0x81, 0x03, 0x01, 0x01, 0x0a, 'R', 'e', 'v', 'o', 'c', 'a', 't', 'i', 'o', 'n', 0x01, 0xff,
    0x82, 0x00, 0x01, 0x03, 0x01, 0x09, 'T', 'i', 'm', 'e', 's', 't', 'a', 'm', 'p', 0x01, 0x04, 0x00, 0x01,
    0x07, 'K', 'e', 'y', 'H', 'a', 's', 'h', 0x01, 0x0a, 0x00, 0x01, 0x09, 'S', 'i', 'g', 'n', 'a', 't', 'u',
    'r', 'e', 0x01, 0x0a, 0x00, 0x00, 0x00};
static_assert(sizeof kDefinition == 65);

constexpr int64_t kRecordTypeID = 65;
// Wire ids of the primitive types.
constexpr int64_t kBoolID = 1, kIntID = 2, kUintID = 3, kFloatID = 4, kBytesID = 5, kStringID = 6, kComplexID = 7;

// Values below 128 take one byte. Larger ones take the negated byte count and then the bytes,
// highest first: 300 is 0x012c, two bytes long, and becomes fe 01 2c.
void PutUint(io::Bytes& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<uint8_t>(v));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  for (uint64_t x = v; x > 0; x >>= 8) buf[n++] = static_cast<uint8_t>(x);
  out.push_back(static_cast<uint8_t>(-n));
  for (int i = n - 1; i >= 0; --i) out.push_back(buf[i]);
}

void PutInt(io::Bytes& out, int64_t i) {
  // The sign moves to the lowest bit so that small negative numbers stay short: 65 becomes 130,
  // and -3 becomes (2 << 1) | 1 = 5.
  uint64_t u = i < 0 ? (static_cast<uint64_t>(~i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  PutUint(out, u);
}

void PutBytes(io::Bytes& out, const io::Bytes& b) {
  PutUint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

kuvra::Error Malformed(std::string_view what) { return errs::Errorf("decoding revocation: {}", what); }

// Bounds-checked reads over one span.
class Reader {
 public:
  // Holds only a view, so the input has to outlive the reader and every span or text taken from
  // it.
  explicit Reader(io::ConstByteSpan in) : in_(in) {}
  bool empty() const { return in_.empty(); }

  Result<uint64_t> Uint() {
    if (in_.empty()) return Malformed("unexpected end of data");
    uint8_t b = in_[0];
    in_ = in_.subspan(1);
    if (b < 128) return b;
    // Undoes the negated count: 0xfe is -2 as a signed byte, so two bytes follow. The smallest
    // such byte, 0x80, gives 128 and is refused by the next test.
    size_t n = static_cast<uint8_t>(-static_cast<int8_t>(b));
    if (n > 8) return Malformed("integer longer than 8 bytes");
    if (n > in_.size()) return Malformed("unexpected end of data");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | in_[i];
    in_ = in_.subspan(n);
    return v;
  }

  Result<int64_t> Int() {
    KUVRA_ASSIGN_OR_RETURN(uint64_t u, Uint());
    // The lowest bit tells the sign: 130 gives 65, and 5 gives ~2 = -3.
    if (u & 1) return static_cast<int64_t>(~(u >> 1));
    return static_cast<int64_t>(u >> 1);
  }

  Result<io::ConstByteSpan> Span() {
    KUVRA_ASSIGN_OR_RETURN(uint64_t n, Uint());
    // Compared as 64-bit values before the span is cut, so a huge length is an error and not a
    // read past the end.
    if (n > in_.size()) return Malformed("length beyond end of data");
    auto s = in_.first(n);
    in_ = in_.subspan(n);
    return s;
  }

  Result<std::string_view> Text() {
    KUVRA_ASSIGN_OR_RETURN(auto s, Span());
    return io::AsString(s);
  }

  // One message: its bytes after the length.
  Result<Reader> Message() {
    KUVRA_ASSIGN_OR_RETURN(auto body, Span());
    if (body.empty()) return Malformed("empty message");
    return Reader(body);
  }

  // The field number after the next delta, or -1 at the end of a record.
  Result<int64_t> NextField(int64_t current, int64_t limit) {
    KUVRA_ASSIGN_OR_RETURN(uint64_t delta, Uint());
    if (delta == 0) return int64_t{-1};
    // With current at -1 and limit at 2, deltas 1 to 3 reach fields 0 to 2 and 4 is refused.
    // Comparing the delta with the remaining distance means the sum below can't overflow.
    if (delta > static_cast<uint64_t>(limit - current)) return Malformed("field number out of range");
    return current + static_cast<int64_t>(delta);
  }

 private:
  io::ConstByteSpan in_;
};

struct FieldDef {
  std::string_view name;
  int64_t type = 0;
};

// A record whose fields are all read by read(field), ending with the 0 byte.
template <typename F>
kuvra::Error ReadRecord(Reader& r, int64_t nfields, F read) {
  // Starting at -1 makes a delta of 1 mean field 0. Deltas are at least 1 until the end mark, so
  // field numbers rise strictly and no field is read twice.
  int64_t field = -1;
  for (;;) {
    KUVRA_ASSIGN_OR_RETURN(int64_t next, r.NextField(field, nfields - 1));
    if (next < 0) return {};
    field = next;
    KUVRA_RETURN_IF_ERROR(read(field));
  }
}

// The definition message's content (after its type id): a record type.
kuvra::Error ReadDefinition(Reader& r, int64_t& id, std::vector<FieldDef>& fields) {
  bool saw_struct = false;
  KUVRA_RETURN_IF_ERROR(ReadRecord(r, 7, [&](int64_t f) -> kuvra::Error {
    // Of the seven possible kinds of definition only number 2, the record, is accepted.
    if (f != 2) return Malformed("definition is not a record type");
    saw_struct = true;
    return ReadRecord(r, 2, [&](int64_t sf) -> kuvra::Error {
      if (sf == 0) {  // common part: name, id
        return ReadRecord(r, 2, [&](int64_t cf) -> kuvra::Error {
          if (cf == 0) return r.Text().err();
          auto v = r.Int();
          if (v) id = *v;
          return v.err();
        });
      }
      KUVRA_ASSIGN_OR_RETURN(uint64_t count, r.Uint());
      // Every field takes at least one byte, so count is bounded by the input.
      for (uint64_t i = 0; i < count; ++i) {
        if (r.empty()) return Malformed("unexpected end of data");
        FieldDef fd;
        KUVRA_RETURN_IF_ERROR(ReadRecord(r, 2, [&](int64_t ff) -> kuvra::Error {
          if (ff == 0) {
            auto name = r.Text();
            // The name is a view into the input, so the field list must not outlive the data
            // passed to Unmarshal.
            if (name) fd.name = *name;
            return name.err();
          }
          auto t = r.Int();
          if (t) fd.type = *t;
          return t.err();
        }));
        fields.push_back(fd);
      }
      return {};
    });
  }));
  if (!saw_struct) return Malformed("definition is not a record type");
  return {};
}

// Moves past a field the record type doesn't use. Integers and floats share one number format and
// a complex value is two such numbers; for other types the length can't be told, so they are
// refused.
kuvra::Error SkipValue(Reader& r, int64_t type) {
  switch (type) {
    case kBoolID:
    case kIntID:
    case kUintID:
    case kFloatID:
      return r.Uint().err();
    case kComplexID:
      KUVRA_RETURN_IF_ERROR(r.Uint().err());
      return r.Uint().err();
    case kBytesID:
    case kStringID:
      return r.Span().err();
    default:
      return Malformed("unsupported field type");
  }
}

}  // namespace

std::array<uint8_t, 32> Revocation::TBSBytes() const {
  // Ten bytes hold the longest encoding of a 64-bit value at seven bits a byte. The whole buffer
  // is hashed, trailing zeros included, so changing its size would break existing signatures.
  uint8_t buf[10] = {0};
  // Folds the sign into the lowest bit: 150 becomes 300, stored below as ac 02 followed by eight
  // zeros.
  uint64_t u = (static_cast<uint64_t>(timestamp) << 1) ^ static_cast<uint64_t>(timestamp >> 63);
  size_t i = 0;
  while (u >= 0x80) {
    buf[i++] = static_cast<uint8_t>(u) | 0x80;
    u >>= 7;
  }
  buf[i] = static_cast<uint8_t>(u);
  pkcrypto::Hasher h;
  h.Write(key_hash);
  h.Write(buf);
  return h.Sum();
}

// The signature is not part of the hashed bytes, but key_hash and timestamp are, so changing
// either afterwards calls for signing again.
kuvra::Error Revocation::Sign(const pkcrypto::PrivateKey& key) {
  auto tbs = TBSBytes();
  KUVRA_ASSIGN_OR_RETURN(signature, pkcrypto::HashAndSign(key, tbs));
  return {};
}

kuvra::Error Revocation::Verify(const pkcrypto::Certificate& signer) const {
  const auto& key = signer.PublicKey();
  if (key.empty()) return pkcrypto::ErrUnsupportedKey.New(key.TypeName());
  auto tbs = TBSBytes();
  return pkcrypto::HashAndVerifySignature(key, tbs, signature);
}

Result<io::Bytes> Revocation::Marshal() const {
  io::Bytes body;
  PutInt(body, kRecordTypeID);
  // Fields are written as steps from the last one written, and zero or empty fields are left out.
  // With no timestamp, key_hash is the first field and its step is 1 - (-1) = 2.
  int64_t last = -1;
  auto delta = [&](int64_t field) {
    PutUint(body, static_cast<uint64_t>(field - last));
    last = field;
  };
  if (timestamp != 0) {
    delta(0);
    PutInt(body, timestamp);
  }
  if (!key_hash.empty()) {
    delta(1);
    PutBytes(body, key_hash);
  }
  if (!signature.empty()) {
    delta(2);
    PutBytes(body, signature);
  }
  body.push_back(0);
  io::Bytes out(std::begin(kDefinition), std::end(kDefinition));
  // The length counts the type id, the fields and the closing 0 byte, so it can only be written
  // once the body is complete.
  PutUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

kuvra::Error Revocation::Unmarshal(io::ConstByteSpan data) {
  if (data.size() > kMaxRevocationSize) return Malformed("record too long");
  Reader in(data);

  KUVRA_ASSIGN_OR_RETURN(Reader def, in.Message());
  KUVRA_ASSIGN_OR_RETURN(int64_t def_id, def.Int());
  if (def_id >= 0) return Malformed("first message is not a type definition");
  int64_t declared = 0;
  std::vector<FieldDef> fields;
  KUVRA_RETURN_IF_ERROR(ReadDefinition(def, declared, fields));
  if (!def.empty()) return Malformed("extra data in definition");
  // A definition carries the negated id of the type it declares, so -65 must declare 65. INT64_MIN
  // is ruled out first because negating it would overflow.
  if (def_id == INT64_MIN || declared != -def_id) return Malformed("definition declares another type id");

  KUVRA_ASSIGN_OR_RETURN(Reader value, in.Message());
  KUVRA_ASSIGN_OR_RETURN(int64_t value_id, value.Int());
  if (value_id != declared) return Malformed("value of an undefined type");

  // Decoding fills a local record that is moved into this one at the very end, so a failure leaves
  // the object as it was. Fields absent from the value keep their defaults.
  Revocation r;
  auto nfields = static_cast<int64_t>(fields.size());
  KUVRA_RETURN_IF_ERROR(ReadRecord(value, nfields, [&](int64_t f) -> kuvra::Error {
    // The number indexes the sender's own definition, so the order of its fields may differ from
    // ours. ReadRecord keeps f below nfields.
    const FieldDef& fd = fields[static_cast<size_t>(f)];
    if (fd.name == "Timestamp") {
      if (fd.type != kIntID) return Malformed("Timestamp is not an integer");
      auto v = value.Int();
      if (v) r.timestamp = *v;
      return v.err();
    }
    if (fd.name == "KeyHash" || fd.name == "Signature") {
      if (fd.type != kBytesID) return Malformed("field is not a byte string");
      auto s = value.Span();
      if (s) (fd.name == "KeyHash" ? r.key_hash : r.signature).assign(s->begin(), s->end());
      return s.err();
    }
    // Fields with other names are skipped by their declared type, so a record with additional
    // fields can still be decoded.
    return SkipValue(value, fd.type);
  }));
  if (!value.empty()) return Malformed("extra data in value");
  *this = std::move(r);
  return {};
}

}  // namespace kuvra::pkg::peertls::extensions
