/*
 * Encodes and decodes protocol messages on top of the protobuf runtime, adding identifier and text
 * rules that come from field options. Those options are compiled once into per-type rule lists,
 * which drive two reflection passes: one looks for errors and gaps, the other fills the gaps.
 * Encoding looks first, fills a copy when needed, then lets the runtime serialize. Decoding scans
 * the raw bytes before the runtime parses them, because the parser only answers yes or no while
 * callers get a specific error.
 */
#include "pkg/pb/codec.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "pkg/pb/fieldopts.pb.h"
#include "pkg/pb/ids_internal.h"
#include "pkg/pb/registry.h"
#include "platform/io/io.h"

namespace kuvra::pkg::pb {
namespace {

namespace gp = google::protobuf;
using internal::IDKind;
using FD = gp::FieldDescriptor;

// Nested messages and groups count against this one limit. The top message is depth 0, so 100
// levels below it pass and the next is refused.
constexpr int kMaxDepth = 100;

// What the codec must look at in one field of a message type.
struct FieldRule {
  enum Kind { kID, kIDList, kString, kStringList, kMessage, kMessageList, kMap };
  const FD* fd = nullptr;
  Kind kind = kString;
  IDKind id = IDKind::kNone;
  bool always_present = false;  // message field marked nullable = false
  std::string utf8_name;        // "<message full name>.<Member>"
};

// The fields of one message type that carry identifiers, texts or (through
// nested messages) either of them; message types without any have no rules.
struct Plan {
  std::vector<FieldRule> rules;
};

// Member naming: an underscore before a letter is dropped and the letter
// capitalised; an underscore before a digit stays; the first letter is
// capitalised.
std::string MemberName(std::string_view field) {
  // With this rule auth_token becomes AuthToken and part_1 becomes Part_1. A trailing underscore
  // is kept, since no character follows it.
  std::string out;
  bool upper = true;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '_' && i + 1 < field.size() && !(field[i + 1] >= '0' && field[i + 1] <= '9')) {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    out.push_back(c);
  }
  return out;
}

// Plans for every message type of the registered schema files (and the
// types they use), built once and read-only afterwards.
class Plans {
 public:
  // Map entry types need their own pass, because Build judges a map field by its key and value
  // types without descending into the entry type.
  Plans() {
    for (const std::string& name : RegisteredMessageTypes()) Build(MessageType(name));
    for (const std::string& name : RegisteredMapEntryTypes()) Build(MapEntryType(name));
  }

  const Plan& For(const gp::Descriptor* d) const {
    static const Plan empty;
    auto it = plans_.find(d);
    return it == plans_.end() ? empty : it->second;
  }

 private:
  // Plans of nested types are built by recursion before this one is stored. The plan reference
  // held across those calls stays valid because unordered_map does not move its elements when it
  // grows.
  const Plan& Build(const gp::Descriptor* d) {
    if (auto it = plans_.find(d); it != plans_.end()) return it->second;
    Plan& plan = plans_[d];  // an empty plan while building guards against cycles
    std::vector<FieldRule> rules;
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* fd = d->field(i);
      FieldRule rule;
      rule.fd = fd;
      rule.utf8_name = d->full_name() + "." + MemberName(fd->name());
      const gp::FieldOptions& opts = fd->options();
      if (fd->type() == FD::TYPE_BYTES && opts.HasExtension(kuvraopts::customtype)) {
        rule.id = internal::IDKindFromName(opts.GetExtension(kuvraopts::customtype));
        if (rule.id == IDKind::kNone) continue;
        rule.kind = fd->is_repeated() ? FieldRule::kIDList : FieldRule::kID;
      } else if (fd->type() == FD::TYPE_STRING) {
        rule.kind = fd->is_repeated() ? FieldRule::kStringList : FieldRule::kString;
      } else if (fd->is_map()) {
        // Map fields also report TYPE_MESSAGE, so this branch must come before the general message
        // branch.
        const gp::Descriptor* entry = fd->message_type();
        if (entry->map_key()->type() != FD::TYPE_STRING &&
            entry->map_value()->type() != FD::TYPE_STRING) {
          continue;
        }
        rule.kind = FieldRule::kMap;
      } else if (fd->type() == FD::TYPE_MESSAGE) {
        rule.always_present = opts.HasExtension(kuvraopts::nullable) &&
                              !opts.GetExtension(kuvraopts::nullable) && !fd->is_repeated();
        const Plan& sub = Build(fd->message_type());
        // A message type with nothing to check is skipped, which spares the walks a descent. An
        // always-present one keeps its rule even then, because Fill still has to create it.
        if (sub.rules.empty() && !rule.always_present) continue;
        rule.kind = fd->is_repeated() ? FieldRule::kMessageList : FieldRule::kMessage;
      } else {
        continue;
      }
      rules.push_back(std::move(rule));
    }
    plan.rules = std::move(rules);
    return plan;
  }

  std::unordered_map<const gp::Descriptor*, Plan> plans_;
};

// Types outside the schema files (a caller's own) have no rules.
const Plan& PlanFor(const gp::Descriptor* d) {
  // The first call builds the plans while other threads wait for the initialisation. The object is
  // never deleted, so it stays usable during program exit.
  static const Plans* plans = new Plans();
  return plans->For(d);
}

Error InvalidUTF8(const std::string& name) {
  return errs::Errorf("proto: field \"{}\" contains invalid UTF-8", name);
}

// What a walk over a message found.
struct Findings {
  Error id_err;        // first identifier of a wrong length
  Error utf8_err;      // first invalid text
  bool fill = false;   // an empty identifier or an unset always-present message
  bool for_encode = false;  // an empty list element is an error only after decoding
};

// Sorts an identifier into right size, gap to fill, or length error. For a 32-byte kind, 31 bytes
// is an error, while 0 bytes in a single field only sets fill.
void CheckID(const std::string& v, IDKind kind, bool element, Findings* f) {
  size_t size = internal::IDSize(kind);
  if (v.size() == size) return;
  if (v.empty() && (!element || f->for_encode)) {
    f->fill = true;
    return;
  }
  if (!f->id_err) f->id_err = internal::IDLengthError(kind, v);
}

void CheckText(const std::string& v, const FieldRule& rule, Findings* f) {
  if (!f->utf8_err && !ValidUTF8(v)) f->utf8_err = InvalidUTF8(rule.utf8_name);
}

// Collects everything in one pass instead of stopping at the first error, since a text error must
// not hide a later identifier error, which takes precedence when encoding.
void Walk(const gp::Message& m, Findings* f) {
  const gp::Reflection* r = m.GetReflection();
  // Reflection may return the field's own string or copy it into this buffer, so each reference is
  // used up before the next read.
  std::string scratch;
  for (const FieldRule& rule : PlanFor(m.GetDescriptor()).rules) {
    const FD* fd = rule.fd;
    switch (rule.kind) {
      case FieldRule::kID:
        CheckID(r->GetStringReference(m, fd, &scratch), rule.id, false, f);
        break;
      case FieldRule::kIDList:
        for (int i = 0, n = r->FieldSize(m, fd); i < n; ++i) {
          CheckID(r->GetRepeatedStringReference(m, fd, i, &scratch), rule.id, true, f);
        }
        break;
      case FieldRule::kString:
        CheckText(r->GetStringReference(m, fd, &scratch), rule, f);
        break;
      case FieldRule::kStringList:
        for (int i = 0, n = r->FieldSize(m, fd); i < n; ++i) {
          CheckText(r->GetRepeatedStringReference(m, fd, i, &scratch), rule, f);
        }
        break;
      case FieldRule::kMap:
        for (int i = 0, n = r->FieldSize(m, fd); i < n; ++i) {
          const gp::Message& entry = r->GetRepeatedMessage(m, fd, i);
          const gp::Reflection* er = entry.GetReflection();
          for (const FD* part : {fd->message_type()->map_key(), fd->message_type()->map_value()}) {
            if (part->type() == FD::TYPE_STRING) {
              CheckText(er->GetStringReference(entry, part, &scratch), rule, f);
            }
          }
        }
        break;
      case FieldRule::kMessage:
        if (r->HasField(m, fd)) {
          Walk(r->GetMessage(m, fd), f);
        } else if (rule.always_present) {
          // There is no descent here: an unset message holds no wrong value, and Fill creates it
          // together with its contents.
          f->fill = true;
        }
        break;
      case FieldRule::kMessageList:
        for (int i = 0, n = r->FieldSize(m, fd); i < n; ++i) Walk(r->GetRepeatedMessage(m, fd, i), f);
        break;
    }
  }
}

void Fill(gp::Message* m) {
  const gp::Reflection* r = m->GetReflection();
  std::string scratch;
  for (const FieldRule& rule : PlanFor(m->GetDescriptor()).rules) {
    const FD* fd = rule.fd;
    const std::string zero(internal::IDSize(rule.id), '\0');
    switch (rule.kind) {
      case FieldRule::kID:
        if (r->GetStringReference(*m, fd, &scratch).empty()) r->SetString(m, fd, zero);
        break;
      case FieldRule::kIDList:
        for (int i = 0, n = r->FieldSize(*m, fd); i < n; ++i) {
          if (r->GetRepeatedStringReference(*m, fd, i, &scratch).empty()) {
            r->SetRepeatedString(m, fd, i, zero);
          }
        }
        break;
      case FieldRule::kMessage:
        // MutableMessage creates an unset always-present message, and the recursion fills the
        // identifiers inside. Other unset messages stay untouched, since creating them would put
        // an empty message on the wire.
        if (r->HasField(*m, fd) || rule.always_present) Fill(r->MutableMessage(m, fd));
        break;
      case FieldRule::kMessageList:
        for (int i = 0, n = r->FieldSize(*m, fd); i < n; ++i) Fill(r->MutableRepeatedMessage(m, fd, i));
        break;
      default:
        break;
    }
  }
}

// An identifier error returns before anything is serialized, while a text error still travels with
// the full bytes. The message is copied only if the walk found a gap.
EncodeResult EncodeWith(const gp::Message& m, bool deterministic) {
  Findings f;
  f.for_encode = true;
  Walk(m, &f);
  if (f.id_err) return {{}, f.id_err};
  const gp::Message* src = &m;
  std::unique_ptr<gp::Message> filled;
  if (f.fill) {
    filled.reset(m.New());
    filled->CopyFrom(m);
    Fill(filled.get());
    src = filled.get();
  }
  EncodeResult out;
  {
    // The block must close before out is returned: destroying the coded stream gives back unused
    // buffer space and so trims the string to the bytes written.
    gp::io::StringOutputStream sos(&out.bytes);
    gp::io::CodedOutputStream cos(&sos);
    cos.SetSerializationDeterministic(deterministic);
    if (!src->SerializeToCodedStream(&cos)) return {{}, errs::Error::New("proto: encoding failed")};
  }
  out.err = f.utf8_err;
  return out;
}

// ---- Wire scan ahead of the runtime's decoder ----

class Scanner {
 public:
  Scanner(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  Error Message(const gp::Descriptor* d, int depth, const std::string* map_name);
  Error utf8() const { return utf8_; }

 private:
  // Takes seven bits per byte, lowest group first, until a byte below 0x80. AC 02 gives 44 + (2 <<
  // 7) = 300. The tenth byte is shifted by 63; if it still announces another, the value is refused
  // as an overflow.
  Error Varint(uint64_t* v) {
    uint64_t x = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return io::ErrUnexpectedEOF;
      uint8_t b = *p_++;
      x |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) {
        *v = x;
        return {};
      }
    }
    return errs::Error::New("proto: integer overflow");
  }
  Error Skip(uint64_t n) {
    if (n > static_cast<uint64_t>(end_ - p_)) return io::ErrUnexpectedEOF;
    p_ += n;
    return {};
  }
  Error Group(uint64_t number, int depth);
  Error Field(uint64_t key, const gp::Descriptor* d, int depth, const std::string* map_name);

  const uint8_t* p_;
  const uint8_t* end_;
  Error utf8_;
};

// Consumes fields up to the end key of the same number: 1B opens group 3 and 1C closes it. Without
// a descriptor, only the framing of the fields inside is checked.
Error Scanner::Group(uint64_t number, int depth) {
  if (depth > kMaxDepth) return errs::Error::New("proto: exceeded maximum recursion depth");
  for (;;) {
    if (p_ >= end_) return io::ErrUnexpectedEOF;
    uint64_t key = 0;
    KUVRA_RETURN_IF_ERROR(Varint(&key));
    if ((key & 7) == 4) {
      if ((key >> 3) != number) return errs::Error::New("proto: mismatched end group");
      return {};
    }
    KUVRA_RETURN_IF_ERROR(Field(key, nullptr, depth, nullptr));
  }
}

// Consumes the value belonging to key. Only length-delimited values are compared with the schema;
// a varint sent for an identifier field is merely stepped over.
Error Scanner::Field(uint64_t key, const gp::Descriptor* d, int depth, const std::string* map_name) {
  const uint64_t wire = key & 7, number = key >> 3;
  if (number == 0) return errs::Errorf("proto: illegal tag 0 (wire type {})", wire);
  uint64_t v = 0;
  switch (wire) {
    case 0:
      return Varint(&v);
    case 1:
      return Skip(8);
    case 5:
      return Skip(4);
    case 3:
      return Group(number, depth + 1);
    case 2:
      break;
    default:
      return errs::Errorf("proto: can't skip unknown wire type {}", wire);
  }
  uint64_t len = 0;
  KUVRA_RETURN_IF_ERROR(Varint(&len));
  if (len > static_cast<uint64_t>(end_ - p_)) return io::ErrUnexpectedEOF;
  const uint8_t* start = p_;
  p_ += len;
  // Numbers above 2^29 - 1, the highest protobuf allows, count as unknown. Cast to int, a larger
  // one could be cut down to the number of a real field.
  const FD* fd = (d != nullptr && number <= 0x1FFFFFFF) ? d->FindFieldByNumber(static_cast<int>(number)) : nullptr;
  if (fd == nullptr) return {};
  if (fd->type() == FD::TYPE_STRING) {
    // The text error is recorded, not returned, so that a later length or framing error can still
    // take precedence.
    if (!utf8_ && !ValidUTF8({reinterpret_cast<const char*>(start), len})) {
      utf8_ = InvalidUTF8(map_name ? *map_name : d->full_name() + "." + MemberName(fd->name()));
    }
  } else if (fd->type() == FD::TYPE_BYTES) {
    const gp::FieldOptions& opts = fd->options();
    if (!opts.HasExtension(kuvraopts::customtype)) return {};
    IDKind kind = internal::IDKindFromName(opts.GetExtension(kuvraopts::customtype));
    if (kind == IDKind::kNone || len == internal::IDSize(kind)) return {};
    // An empty identifier cannot be told from an absent one once the runtime
    // has decoded it; it reads as the zero ID. List elements have no such
    // excuse.
    if (len == 0 && !fd->is_repeated()) return {};
    return internal::IDLengthError(kind, {reinterpret_cast<const char*>(start), len});
  } else if (fd->type() == FD::TYPE_MESSAGE) {
    if (depth + 1 > kMaxDepth) return errs::Error::New("proto: exceeded maximum recursion depth");
    std::string entry_name;
    if (fd->is_map()) entry_name = d->full_name() + "." + MemberName(fd->name());
    // The nested scanner ends with the payload, so a length inside it cannot reach into the fields
    // that follow.
    Scanner sub(start, p_);
    Error err = sub.Message(fd->message_type(), depth + 1, fd->is_map() ? &entry_name : nullptr);
    if (!utf8_) utf8_ = sub.utf8_;
    return err;
  }
  return {};
}

Error Scanner::Message(const gp::Descriptor* d, int depth, const std::string* map_name) {
  while (p_ < end_) {
    uint64_t key = 0;
    KUVRA_RETURN_IF_ERROR(Varint(&key));
    KUVRA_RETURN_IF_ERROR(Field(key, d, depth, map_name));
  }
  return {};
}

}  // namespace

// Decodes each sequence and range-checks the result. ED A0 80 yields 0xD800, a surrogate; C0 AF
// yields 0x2F, below the two-byte minimum of 0x80, hence overlong.
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // This must precede the loop, which reads up to p[n - 1].
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n;
  }
  return true;
}

EncodeResult Encode(const gp::Message& m) { return EncodeWith(m, false); }

EncodeResult EncodeDeterministic(const gp::Message& m) { return EncodeWith(m, true); }

Error Decode(std::string_view in, gp::Message* m) {
  m->Clear();
  if (in.size() > static_cast<size_t>(INT32_MAX)) return errs::Error::New("proto: message too large");
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  Scanner scan(p, p + in.size());
  KUVRA_RETURN_IF_ERROR(scan.Message(m->GetDescriptor(), 0, nullptr));
  // Parsing runs even after a text error, so the message holds what could be decoded. The text
  // error is then reported ahead of the runtime's plain failure.
  bool ok = m->ParseFromArray(in.data(), static_cast<int>(in.size()));
  if (scan.utf8()) return scan.utf8();
  if (!ok) return errs::Error::New("proto: cannot parse invalid wire-format data");
  return {};
}

Error CheckIdentifiers(const gp::Message& m) {
  Findings f;
  // With for_encode left false, an empty list element is an error, while an empty single
  // identifier only sets fill, which is ignored here.
  Walk(m, &f);
  return f.id_err;
}

Error CheckUTF8(const gp::Message& m) {
  Findings f;
  Walk(m, &f);
  return f.utf8_err;
}

void FillIdentifiers(gp::Message* m) { Fill(m); }

Result<const gp::Message*> ForSending(const gp::Message& m, std::unique_ptr<gp::Message>* holder) {
  Findings f;
  f.for_encode = true;
  Walk(m, &f);
  if (f.id_err) return f.id_err;
  if (f.utf8_err) return f.utf8_err;
  // The result points to m itself or to the copy in *holder, so the one used must outlive it.
  // *holder is not touched when nothing needs filling.
  if (!f.fill) return &m;
  holder->reset(m.New());
  (*holder)->CopyFrom(m);
  Fill(holder->get());
  return static_cast<const gp::Message*>(holder->get());
}

}  // namespace kuvra::pkg::pb
