#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/readcloser/readcloser.h"
#include "pkg/eestream/decode.h"
#include "pkg/eestream/pad.h"
#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/pb/codec.h"
#include "pkg/storage/streams/internal.h"
#include "platform/log/log.h"
#include "storage/storage.h"

namespace kuvra::pkg::storage::streams {
namespace {

bool SamePointer(const segments::Meta& a, const segments::Meta& b) {
  return a.modified == b.modified && a.expiration == b.expiration && a.size == b.size && a.data == b.data;
}

// Answers whether the satellite still holds, under the stream's last
// segment key, the pointer that the stream was opened from (see
// ErrStreamReplaced). Shared by the segments of one Get; safe for
// concurrent use.
class OpenedCheck {
 public:
  OpenedCheck(std::shared_ptr<segments::Store> segments, std::string last_key, segments::Meta opened)
      : segments_(std::move(segments)), last_key_(std::move(last_key)), opened_(std::move(opened)) {}

  kuvra::Error StillOpened(const Context& ctx) const {
    auto now = segments_->Meta(ctx, last_key_);
    if (!now) {
      if (::kuvra::storage::ErrKeyNotFound.Has(now.error())) return ErrStreamReplaced.New(now.error().Message());
      return now.error();
    }
    return SamePointer(*now, opened_) ? kuvra::Error() : ErrStreamReplaced.New("another last segment");
  }

 private:
  std::shared_ptr<segments::Store> segments_;
  std::string last_key_;
  segments::Meta opened_;
};

kuvra::Error SizeMismatch(int64_t got, int64_t claimed) {
  return kuvra::Error::New(
      fmt::format("invalid segment: {} plain bytes (padded) where the stream information claims {}", got, claimed));
}

// The plain source of one segment's encrypted bytes rr.
Result<ranger::RangerPtr> DecryptRanger(const Context& ctx, ranger::RangerPtr rr, int64_t decrypted_size,
                                        Cipher cipher, const Key& derived_key,
                                        const EncryptedPrivateKey& encrypted_key, const Nonce& encrypted_key_nonce,
                                        const Nonce& starting_nonce, int enc_block_size) {
  KUVRA_ASSIGN_OR_RETURN(Key content_key, DecryptContentKey(encrypted_key, cipher, derived_key, encrypted_key_nonce));
  KUVRA_ASSIGN_OR_RETURN(auto decrypter, encryption::NewDecrypter(cipher, content_key, starting_nonce, enc_block_size));
  const int64_t in_block = decrypter->InBlockSize();
  if (rr->Size() % in_block != 0) {
    // Encrypted whole: at most one block.
    if (rr->Size() > in_block) {
      return kuvra::Error::New(fmt::format("invalid segment: {} encrypted bytes are no whole number of {}-byte blocks",
                                           rr->Size(), in_block));
    }
    KUVRA_ASSIGN_OR_RETURN(auto reader, rr->Range(ctx, 0, rr->Size()));
    auto data = io::ReadAll(*reader);
    kuvra::Error close_err = reader->Close();
    if (!data) return errs::Combine(data.error(), close_err);
    if (close_err) return close_err;
    KUVRA_ASSIGN_OR_RETURN(io::Bytes plain, encryption::Decrypt(*data, cipher, content_key, starting_nonce));
    const int64_t got = static_cast<int64_t>(plain.size());
    if (got != decrypted_size) return SizeMismatch(got, decrypted_size);
    return ranger::NewByteRanger(std::move(plain));
  }
  KUVRA_ASSIGN_OR_RETURN(ranger::RangerPtr plain, encryption::Transform(std::move(rr), decrypter));
  // The padding is 4 to one plain block + 3 bytes: anything else is a
  // segment of another size than the stream information claims.
  const int64_t pad = plain->Size() - decrypted_size;
  if (pad < 0 || pad > decrypter->OutBlockSize() + 3) return SizeMismatch(plain->Size(), decrypted_size);
  // A range that fails to authenticate is decoded once more from every piece.
  KUVRA_ASSIGN_OR_RETURN(ranger::RangerPtr unpadded, eestream::Unpad(plain, pad));
  return eestream::RereadFromAllPieces(std::move(unpadded));
}

// A segment's reader inside an object's concatenation: once it delivered
// every byte asked for, a failure on its close (the decoder telling that
// some pieces failed on the way) is logged, not returned, as the download of
// a whole object treats its last segment; returned, it would cut the
// object's read off between two sound segments.
class FinishedSegmentReader final : public io::ReadCloser {
 public:
  FinishedSegmentReader(std::unique_ptr<io::ReadCloser> inner, int64_t length)
      : inner_(std::move(inner)), left_(length) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    io::ReadResult r = inner_->Read(buf);
    left_ -= static_cast<int64_t>(r.n);
    if (r.err.Is(io::ErrEOF)) left_ = 0;
    return r;
  }
  kuvra::Error Close() override {
    kuvra::Error err = inner_->Close();
    if (err && left_ <= 0) {
      log::L().Named("streams").Debug("segment read in full; close failed", log::Err(err));
      return {};
    }
    return err;
  }

 private:
  std::unique_ptr<io::ReadCloser> inner_;
  int64_t left_;  // bytes asked for and not delivered yet
};

// A segment's ranger whose readers are FinishedSegmentReaders.
class FinishedSegmentRanger final : public ranger::Ranger {
 public:
  explicit FinishedSegmentRanger(ranger::RangerPtr inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset, int64_t length) const override {
    KUVRA_ASSIGN_OR_RETURN(auto reader, inner_->Range(ctx, offset, length));
    return std::unique_ptr<io::ReadCloser>(std::make_unique<FinishedSegmentReader>(std::move(reader), length));
  }
  int64_t Size() const override { return inner_->Size(); }

 private:
  ranger::RangerPtr inner_;
};

// One segment before the last, fetched and decrypted on its first Range,
// which fails in ErrStreamReplaced (and remembers nothing) when the stream
// was replaced or deleted before the segment's pointer was fetched.
class LazySegmentRanger final : public ranger::Ranger {
 public:
  LazySegmentRanger(std::shared_ptr<segments::Store> segments, std::shared_ptr<const OpenedCheck> opened,
                    std::string path, int64_t size, std::shared_ptr<const Key> derived_key, Nonce starting_nonce,
                    int enc_block_size, Cipher cipher)
      : segments_(std::move(segments)),
        opened_(std::move(opened)),
        path_(std::move(path)),
        size_(size),
        derived_key_(std::move(derived_key)),
        starting_nonce_(starting_nonce),
        enc_block_size_(enc_block_size),
        cipher_(cipher) {}

  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset, int64_t length) const override {
    ranger::RangerPtr r;
    {
      std::lock_guard lock(mu_);
      if (!ranger_) {
        auto fetched = segments_->Get(ctx, path_);
        if (!fetched) {
          // A segment of a stream is missing only while (or after) the
          // stream is deleted, which removes its last segment last: the
          // opened stream is going, whatever the satellite answers for
          // the last segment now.
          if (::kuvra::storage::ErrKeyNotFound.Has(fetched.error())) {
            return ErrStreamReplaced.New(fetched.error().Message());
          }
          return fetched.error();
        }
        segments::GetResult got = std::move(*fetched);
        // Only after the fetch: a pointer fetched while the opened last
        // segment is still there belongs to the opened stream.
        KUVRA_RETURN_IF_ERROR(opened_->StillOpened(ctx));
        ::streams::SegmentMeta meta;
        KUVRA_RETURN_IF_ERROR(pb::Decode(got.meta.data, &meta));
        EncryptedPrivateKey key(meta.encrypted_key().begin(), meta.encrypted_key().end());
        KUVRA_ASSIGN_OR_RETURN(ranger_, DecryptRanger(ctx, got.ranger, size_, cipher_, *derived_key_, key,
                                                      NonceFromBytes(meta.key_nonce()), starting_nonce_,
                                                      enc_block_size_));
      }
      r = ranger_;
    }
    KUVRA_ASSIGN_OR_RETURN(auto reader, r->Range(ctx, offset, length));
    return std::unique_ptr<io::ReadCloser>(std::make_unique<FinishedSegmentReader>(std::move(reader), length));
  }
  int64_t Size() const override { return size_; }

 private:
  std::shared_ptr<segments::Store> segments_;
  std::shared_ptr<const OpenedCheck> opened_;
  std::string path_;
  int64_t size_;
  std::shared_ptr<const Key> derived_key_;
  Nonce starting_nonce_;
  int enc_block_size_;
  Cipher cipher_;
  mutable std::mutex mu_;
  mutable ranger::RangerPtr ranger_;
};

// The concatenation of a stream's segments: n - 1 of seg_size bytes, made
// by make when a range first reaches them (the few most recent are kept, so
// that ranges over the same segment fetch it once), then last.
class SegmentsRanger final : public ranger::Ranger,
                             public std::enable_shared_from_this<SegmentsRanger> {
 public:
  using MakeFunc = std::function<Result<ranger::RangerPtr>(int64_t)>;
  SegmentsRanger(int64_t n, int64_t seg_size, MakeFunc make, ranger::RangerPtr last)
      : n_(n), seg_size_(seg_size), make_(std::move(make)), last_(std::move(last)) {}

  int64_t Size() const override { return (n_ - 1) * seg_size_ + last_->Size(); }

  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset, int64_t length) const override;

  // Segment i (n - 1: the last one).
  Result<ranger::RangerPtr> Part(int64_t i) const {
    if (i == n_ - 1) return last_;
    std::lock_guard lock(mu_);
    for (const auto& [index, r] : recent_) {
      if (index == i) return r;
    }
    KUVRA_ASSIGN_OR_RETURN(ranger::RangerPtr r, make_(i));
    if (recent_.size() == kKeep) recent_.erase(recent_.begin());
    recent_.emplace_back(i, r);
    return r;
  }
  int64_t PartSize(int64_t i) const { return i == n_ - 1 ? last_->Size() : seg_size_; }
  int64_t PartStart(int64_t i) const { return i * seg_size_; }
  int64_t Count() const { return n_; }

 private:
  static constexpr size_t kKeep = 4;
  int64_t n_, seg_size_;
  MakeFunc make_;
  ranger::RangerPtr last_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<int64_t, ranger::RangerPtr>> recent_;
};

// Reads a range of a SegmentsRanger segment after segment (under the
// context of the Range call). Once at most kAheadBytes of the current
// segment are left to read, the next one of the range is opened ahead, so
// that its pieces are dialled, buffered and decoded while the end of the
// current one is written out. 16 MiB: from nodes 40 ms away a segment's
// pieces take a few round trips to reach full speed (their first orders
// and windows), which the last 4 MiB of a segment did not cover (a far GET
// ran at 0.77 of its windows' bound, and at 0.87 with 16 MiB). Each
// segment's piece buffers stay within their own bound, so two segments
// hold at most twice one's, and only over those last bytes. The read ahead takes the executor's threads only
// when they are free at once (eestream::WithAdmissionWait); when it cannot
// open, the segment is opened in the plain way when the read reaches it, so
// a failure is reported exactly where it was without the read ahead.
class SegmentsReader final : public io::ReadCloser {
 public:
  static constexpr int64_t kAheadBytes = 16 << 20;

  SegmentsReader(std::shared_ptr<const SegmentsRanger> r, Context ctx, int64_t first, int64_t offset_in_first,
                 int64_t length, std::unique_ptr<io::ReadCloser> current)
      : r_(std::move(r)), ctx_(std::move(ctx)), next_(first + 1), left_(length), current_(std::move(current)) {
    current_left_ = std::min(left_, r_->PartSize(first) - offset_in_first);
    left_ -= current_left_;
  }

  ~SegmentsReader() override { DropAhead(); }

  io::ReadResult Read(io::ByteSpan buf) override {
    for (;;) {
      if (!current_) {
        if (left_ == 0 || next_ >= r_->Count()) return {0, io::ErrEOF};
        const int64_t len = std::min(left_, r_->PartSize(next_));
        if (ahead_) {
          current_ = std::move(ahead_);
        } else {
          auto part = r_->Part(next_);
          if (!part) return {0, part.error()};
          auto opened = (*part)->Range(ctx_, 0, len);
          if (!opened) return {0, opened.error()};
          current_ = std::move(*opened);
        }
        left_ -= len;
        current_left_ = len;
        next_++;
        ahead_tried_ = false;
      }
      if (!ahead_tried_ && current_left_ <= kAheadBytes) OpenAhead();
      io::ReadResult got = current_->Read(buf);
      current_left_ -= static_cast<int64_t>(got.n);
      if (!got.err.Is(io::ErrEOF)) return got;
      kuvra::Error close_err = current_->Close();
      current_.reset();
      if (close_err) return {got.n, close_err};
      if (got.n > 0) return {got.n, {}};
    }
  }

  kuvra::Error Close() override {
    DropAhead();
    if (!current_) return {};
    kuvra::Error err = current_->Close();
    current_.reset();
    return err;
  }

 private:
  // Opens segment next_ ahead of the read, once per current segment.
  void OpenAhead() {
    ahead_tried_ = true;
    if (ahead_ || left_ == 0 || next_ >= r_->Count()) return;
    auto part = r_->Part(next_);
    if (!part) return;
    auto opened = (*part)->Range(eestream::WithAdmissionWait(ctx_, false), 0, std::min(left_, r_->PartSize(next_)));
    if (opened) ahead_ = std::move(*opened);
  }

  // Closes a segment opened ahead and never read: what its close reports
  // concerns no byte of the answer.
  void DropAhead() {
    if (!ahead_) return;
    kuvra::Error err = ahead_->Close();
    ahead_.reset();
    if (err) log::L().Named("streams").Debug("segment opened ahead closed unread", log::Err(err));
  }

  std::shared_ptr<const SegmentsRanger> r_;
  Context ctx_;
  int64_t next_;  // the segment to open when the current one ends
  int64_t left_;  // bytes of the range in the segments not opened yet
  std::unique_ptr<io::ReadCloser> current_;
  int64_t current_left_ = 0;               // bytes of the range left in current_
  std::unique_ptr<io::ReadCloser> ahead_;  // segment next_, opened ahead
  bool ahead_tried_ = false;               // for the current segment
};

Result<std::unique_ptr<io::ReadCloser>> SegmentsRanger::Range(const Context& ctx, int64_t offset,
                                                              int64_t length) const {
  if (offset < 0 || length < 0 || offset > Size() || length > Size() - offset) {
    return kuvra::Error::New(fmt::format("range {}+{} outside the stream's {} bytes", offset, length, Size()));
  }
  const int64_t first = seg_size_ > 0 ? std::min(offset / seg_size_, n_ - 1) : n_ - 1;
  const int64_t within = offset - PartStart(first);
  KUVRA_ASSIGN_OR_RETURN(ranger::RangerPtr part, Part(first));
  const int64_t len = std::min(length, PartSize(first) - within);
  KUVRA_ASSIGN_OR_RETURN(auto reader, part->Range(ctx, within, len));
  return std::unique_ptr<io::ReadCloser>(
      std::make_unique<SegmentsReader>(shared_from_this(), ctx, first, within, length, std::move(reader)));
}

struct LastSegment {
  segments::Meta meta;
  StreamInfoResult info;
  ::streams::StreamInfo stream_info;
};

Result<LastSegment> ReadLast(const Context& ctx, const segments::Meta& meta, const std::string& path,
                             const Key& root_key, Cipher configured) {
  LastSegment out;
  out.meta = meta;
  KUVRA_ASSIGN_OR_RETURN(out.info, DecryptStreamInfo(ctx, meta.data, path, root_key, configured));
  KUVRA_RETURN_IF_ERROR(pb::Decode(out.info.stream_info, &out.stream_info));
  return out;
}

Result<Meta> MetaFromLast(const LastSegment& last) {
  KUVRA_ASSIGN_OR_RETURN(int64_t size, StreamSize(last.stream_info));
  return Meta{last.meta.modified, last.meta.expiration, size, last.stream_info.metadata()};
}

Result<std::string> EncryptMarker(const std::string& marker, Cipher path_cipher, const Key& prefix_key,
                                  const Key& root_key) {
  if (prefix_key == root_key) return EncryptAfterBucket(marker, path_cipher, root_key);
  return encryption::EncryptPath(marker, path_cipher, prefix_key);
}

Result<std::string> DecryptMarker(const std::string& marker, Cipher path_cipher, const Key& prefix_key,
                                  const Key& root_key) {
  if (prefix_key == root_key) return DecryptAfterBucket(marker, path_cipher, root_key);
  return encryption::DecryptPath(marker, path_cipher, prefix_key);
}

}  // namespace

Result<int64_t> StreamSize(const ::streams::StreamInfo& info) {
  int64_t n = info.number_of_segments(), seg = info.segments_size(), last = info.last_segment_size();
  if (seg < 0 || last < 0) return kuvra::Error::New("invalid stream information: negative segment size");
  int64_t full = 0, size = 0;
  if (__builtin_mul_overflow(n - 1, seg, &full) || __builtin_add_overflow(full, last, &size) || size < 0) {
    // An empty record (n = 0, sizes 0) gives 0 above and never lands here.
    return kuvra::Error::New("invalid stream information: size out of range");
  }
  return size;
}

kuvra::Error CheckStreamInfo(const ::streams::StreamInfo& info) {
  const int64_t n = info.number_of_segments(), seg = info.segments_size(), last = info.last_segment_size();
  if (n < 0 || n > kMaxSegments) {
    return kuvra::Error::New(fmt::format("invalid stream information: {} segments (at most {})", n, kMaxSegments));
  }
  if (n == 0 && (seg != 0 || last != 0)) {
    return kuvra::Error::New("invalid stream information: sizes without segments");
  }
  if (n > 1 && seg <= 0) {
    return kuvra::Error::New(fmt::format("invalid stream information: {} segments of {} bytes", n, seg));
  }
  if (n > 1 && last > seg) {
    return kuvra::Error::New(
        fmt::format("invalid stream information: last segment of {} bytes after segments of {}", last, seg));
  }
  return StreamSize(info).err();
}

Result<GetResult> GetStream(const Context& ctx, const std::shared_ptr<segments::Store>& segments, const Key& root_key,
                            const std::string& path, Cipher path_cipher, Cipher configured) {
  KUVRA_ASSIGN_OR_RETURN(std::string enc_path, EncryptAfterBucket(path, path_cipher, root_key));
  KUVRA_ASSIGN_OR_RETURN(segments::GetResult last_got, segments->Get(ctx, "l/" + enc_path));
  KUVRA_ASSIGN_OR_RETURN(LastSegment last, ReadLast(ctx, last_got.meta, path, root_key, configured));
  KUVRA_ASSIGN_OR_RETURN(Meta meta, MetaFromLast(last));
  const int64_t n = last.stream_info.number_of_segments();
  if (n < 1 || n > kMaxSegments) {
    return kuvra::Error::New(fmt::format("invalid stream information: {} segments", n));
  }
  KUVRA_ASSIGN_OR_RETURN(Key derived, encryption::DeriveContentKey(path, root_key));
  auto derived_key = std::make_shared<const Key>(derived);
  const auto& sm = last.info.stream_meta;
  const Cipher cipher = static_cast<Cipher>(static_cast<uint8_t>(sm.encryption_type()));
  const int block_size = sm.encryption_block_size();

  // The segments before the last are made when a range reaches them: their
  // count never sizes an allocation.
  const int64_t seg_size = last.stream_info.segments_size();
  auto opened = std::make_shared<const OpenedCheck>(segments, "l/" + enc_path, last_got.meta);
  auto segment = [segments, opened, enc_path, seg_size, derived_key, block_size,
                  cipher](int64_t i) -> Result<ranger::RangerPtr> {
    KUVRA_ASSIGN_OR_RETURN(Nonce nonce, SegmentNonce(i + 1));
    return ranger::RangerPtr(std::make_shared<LazySegmentRanger>(segments, opened, GetSegmentPath(enc_path, i),
                                                                 seg_size, derived_key, nonce, block_size, cipher));
  };
  KUVRA_ASSIGN_OR_RETURN(Nonce last_nonce, SegmentNonce(n));
  EncryptedPrivateKey enc_key;
  Nonce key_nonce;
  if (sm.has_last_segment_meta()) {
    enc_key.assign(sm.last_segment_meta().encrypted_key().begin(), sm.last_segment_meta().encrypted_key().end());
    key_nonce = NonceFromBytes(sm.last_segment_meta().key_nonce());
  }
  KUVRA_ASSIGN_OR_RETURN(ranger::RangerPtr last_ranger,
                         DecryptRanger(ctx, last_got.ranger, last.stream_info.last_segment_size(), cipher, *derived_key,
                                       enc_key, key_nonce, last_nonce, block_size));
  // Behind other segments, the last one's close ends the concatenation's
  // read; alone, its reader is the caller's to close.
  if (n == 1) return GetResult{std::move(last_ranger), meta, last_got.meta};
  last_ranger = std::make_shared<FinishedSegmentRanger>(std::move(last_ranger));
  return GetResult{std::make_shared<SegmentsRanger>(n, seg_size, std::move(segment), std::move(last_ranger)), meta,
                   last_got.meta};
}

bool IsOpenedStream(const GetResult& got, const kuvra::Object& opened) {
  const segments::Meta& last = got.last_segment;
  if (last.modified != opened.modified || last.expiration != opened.expires || got.meta.size != opened.size) {
    return false;
  }
  ::streams::StreamMeta sm;
  if (pb::Decode(last.data, &sm)) return false;
  EncryptedPrivateKey key;
  Nonce nonce;
  if (sm.has_last_segment_meta()) {
    key.assign(sm.last_segment_meta().encrypted_key().begin(), sm.last_segment_meta().encrypted_key().end());
    nonce = NonceFromBytes(sm.last_segment_meta().key_nonce());
  }
  return key == opened.last_segment.encrypted_key && nonce == opened.last_segment.encrypted_key_nonce;
}

Result<Meta> MetaOf(const Context& ctx, segments::Store& segments, const Key& root_key, const std::string& path,
                    Cipher path_cipher, Cipher configured) {
  KUVRA_ASSIGN_OR_RETURN(std::string enc_path, EncryptAfterBucket(path, path_cipher, root_key));
  KUVRA_ASSIGN_OR_RETURN(segments::Meta last_meta, segments.Meta(ctx, "l/" + enc_path));
  KUVRA_ASSIGN_OR_RETURN(LastSegment last, ReadLast(ctx, last_meta, path, root_key, configured));
  return MetaFromLast(last);
}

Result<ListResult> ListStreams(const Context& ctx, segments::Store& segments, const Key& root_key,
                               const std::string& raw_prefix, const std::string& start_after,
                               const std::string& end_before, Cipher path_cipher, bool recursive, int64_t limit,
                               uint32_t meta_flags, Cipher configured) {
  if (meta_flags & 0x08) meta_flags |= 0x20;
  std::string prefix = raw_prefix;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  KUVRA_ASSIGN_OR_RETURN(std::string enc_prefix, EncryptAfterBucket(prefix, path_cipher, root_key));
  Key prefix_key = root_key;
  if (!prefix.empty()) {
    KUVRA_ASSIGN_OR_RETURN(prefix_key, encryption::DerivePathKey(prefix, root_key,
                                                                static_cast<int>(kuvra::SplitPath(prefix).size())));
  }
  std::string enc_start, enc_end;
  if (!start_after.empty()) {
    KUVRA_ASSIGN_OR_RETURN(enc_start, EncryptMarker(start_after, path_cipher, prefix_key, root_key));
  }
  if (!end_before.empty()) {
    KUVRA_ASSIGN_OR_RETURN(enc_end, EncryptMarker(end_before, path_cipher, prefix_key, root_key));
  }
  KUVRA_ASSIGN_OR_RETURN(segments::ListResult items,
                         segments.List(ctx, "l/" + enc_prefix, enc_start, enc_end, recursive, limit, meta_flags));
  ListResult out;
  out.more = items.more;
  out.items.reserve(items.items.size());
  for (const auto& item : items.items) {
    // A prefix entry may come with its trailing "/"; the name before it is
    // what was encrypted.
    std::string enc_name = item.path;
    bool slash = item.is_prefix && !enc_name.empty() && enc_name.back() == '/';
    if (slash) enc_name.pop_back();
    KUVRA_ASSIGN_OR_RETURN(std::string name, DecryptMarker(enc_name, path_cipher, prefix_key, root_key));
    std::string clear = prefix.empty() ? name : prefix + "/" + name;
    if (slash) name += "/";
    KUVRA_ASSIGN_OR_RETURN(LastSegment last, ReadLast(ctx, item.meta, clear, root_key, configured));
    KUVRA_ASSIGN_OR_RETURN(Meta meta, MetaFromLast(last));
    out.items.push_back(ListItem{std::move(name), std::move(meta), item.is_prefix});
  }
  return out;
}

}  // namespace kuvra::pkg::storage::streams
