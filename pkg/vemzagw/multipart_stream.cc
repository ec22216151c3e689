#include "pkg/vemzagw/multipart_stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/vemzagw/convert.h"
#include "pkg/vemzagw/gateway.h"
#include "platform/s3/auth/digest.h"

namespace kuvra::pkg::vemzagw {

std::shared_ptr<MultipartStream> NewMultipartStream(std::chrono::milliseconds idle_limit, env::Clock& clock) {
  return std::make_shared<MultipartStream>(idle_limit, clock);
}

kuvra::Error MultipartStream::RefusedLocked(int part_number) const {
  if (finished_ || closed_) {
    if (err_) return kGatewayError.Wrap(err_);
    return kGatewayError.New("upload is being completed: no more parts are taken");
  }
  if (part_number < 1) {
    return CodedError(fmt::format("part {} already uploaded, next part ID is {}", part_number, next_id_), "InvalidPart",
                 400);
  }
  return {};
}

std::shared_ptr<StreamPart> MultipartStream::StoredLocked(int part_number) const {
  if (current_part_ && current_part_->id == part_number) return current_part_;
  auto it = delivered_.find(part_number);
  return it == delivered_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamPart> MultipartStream::StoredPart(int part_number) const {
  std::lock_guard lock(mu_);
  return StoredLocked(part_number);
}

Offered MultipartStream::OfferLocked(std::shared_ptr<StreamPart> p) {
  if (auto earlier = StoredLocked(p->id)) return {std::move(earlier), true};
  for (auto& q : parts_) {
    if (q->id != p->id) continue;
    // The earlier copy is not in the object yet: the latest body takes its
    // place. A request still waiting with the earlier body gets an answer
    // now; that body is never read, and a spooled one's file goes.
    q->done.Set(kGatewayError.Newf("part {} was sent again: this request's body is not used", p->id));
    q->spooled.reset();
    p->number = q->number;
    q = p;
    more_parts_.notify_all();
    return {std::move(p), false};
  }
  p->number = next_number_++;
  parts_.push_back(p);
  std::stable_sort(parts_.begin(), parts_.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  more_parts_.notify_all();
  return {std::move(p), false};
}

Result<Offered> MultipartStream::AddPart(int part_number, s3::HashReader& reader) {
  std::lock_guard lock(mu_);
  if (kuvra::Error refused = RefusedLocked(part_number)) return refused;
  auto p = std::make_shared<StreamPart>();
  p->id = part_number;
  p->reader = &reader;
  return OfferLocked(std::move(p));
}

Result<Offered> MultipartStream::AddSpooledPart(int part_number, std::unique_ptr<SpoolFile> body, std::string etag) {
  std::lock_guard lock(mu_);
  if (kuvra::Error refused = RefusedLocked(part_number)) return refused;
  auto p = std::make_shared<StreamPart>();
  p->id = part_number;
  p->size.store(body->Size());
  p->spooled = std::move(body);
  p->etag = std::move(etag);
  p->done.Set(kuvra::Error());
  return OfferLocked(std::move(p));
}

bool MultipartStream::WouldWait(int part_number) const {
  std::lock_guard lock(mu_);
  if (finished_ || closed_ || part_number < next_id_) return false;
  return part_number > next_id_ || current_part_ != nullptr;
}

bool MultipartStream::IdleLocked() const {
  return receiving_ == 0 && clock_.Now() - last_active_ >= idle_limit_;
}

void MultipartStream::Touch() {
  std::lock_guard lock(mu_);
  last_active_ = clock_.Now();
}

MultipartStream::Receiving MultipartStream::Receive() {
  std::lock_guard lock(mu_);
  receiving_++;
  last_active_ = clock_.Now();
  return Receiving(shared_from_this());
}

MultipartStream::Receiving::~Receiving() {
  if (!s_) return;
  std::lock_guard lock(s_->mu_);
  s_->receiving_--;
  s_->last_active_ = s_->clock_.Now();
}

bool MultipartStream::Idle() const {
  std::lock_guard lock(mu_);
  return IdleLocked();
}

bool MultipartStream::HasParts() const {
  std::lock_guard lock(mu_);
  return receiving_ > 0 || current_part_ || !parts_.empty() || !delivered_.empty();
}

io::ReadResult MultipartStream::Read(io::ByteSpan buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (err_) return {0, kGatewayError.Wrap(err_)};
    if (current_part_) break;
    if (!parts_.empty() && parts_.front()->id == next_id_) {
      current_part_ = parts_.front();
      parts_.erase(parts_.begin());
      next_id_++;
      break;
    }
    if (closed_) {
      finished_ = true;
      // Parts queued behind the missing number are not part of the object;
      // their requests are released instead of waiting forever.
      for (auto& p : parts_) {
        p->done.Set(kGatewayError.Newf("part {} was not stored: part {} is missing", p->id, next_id_));
      }
      parts_.clear();
      return {0, io::ErrEOF};
    }
    // The idle limit counts from the upload's last activity (a request, or
    // the end of a part received); while a part is being received it does
    // not run out.
    auto left = receiving_ > 0 ? idle_limit_
                               : std::max<std::chrono::milliseconds>(
                                     std::chrono::milliseconds(1),
                                     std::chrono::ceil<std::chrono::milliseconds>(idle_limit_ -
                                                                                  (clock_.Now() - last_active_)));
    if (!clock_.WaitFor(Context(), more_parts_, lock, left, [&] {
          return err_ || current_part_ || closed_ || (!parts_.empty() && parts_.front()->id == next_id_);
        }) &&
        IdleLocked()) {
      AbortLocked(kGatewayError.Newf("part {} did not arrive within {}s", next_id_, idle_limit_.count() / 1000.0));
    }
  }
  auto part = current_part_;
  s3::HashReader* reader = part->reader;
  io::Reader* source = part->spooled ? static_cast<io::Reader*>(part->spooled.get()) : reader;
  reading_ = true;
  lock.unlock();
  io::ReadResult r = source->Read(buf);
  if (!part->spooled) part->size.fetch_add(static_cast<int64_t>(r.n));
  lock.lock();
  reading_ = false;
  if (err_) {
    // Aborted while the body was being read: release the part's request now
    // that its reader is no longer in use.
    current_part_.reset();
    part->done.Set(err_);
    return {0, kGatewayError.Wrap(err_)};
  }
  if (r.err && r.err.Is(io::ErrEOF)) {
    current_part_.reset();
    if (!part->spooled) part->etag = reader->MD5Hex();
    part->reader = nullptr;  // its request goes once Done is set
    part->spooled.reset();   // the file is removed once read
    delivered_[part->id] = part;
    part->done.Set(kuvra::Error());
    return {r.n, {}};
  }
  if (r.err) {
    // A broken body or a digest mismatch: the part's request gets the body's
    // own error, and so do the queued ones.
    current_part_.reset();
    part->done.Set(r.err);
    AbortLocked(r.err);
    return {r.n, kGatewayError.Wrap(r.err)};
  }
  return {r.n, {}};
}

void MultipartStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  more_parts_.notify_all();
}

void MultipartStream::Abort(kuvra::Error err) {
  std::lock_guard lock(mu_);
  AbortLocked(err);
}

void MultipartStream::AbortLocked(const kuvra::Error& err) {
  if (finished_) return;
  if (!err_) err_ = err;
  closed_ = true;
  finished_ = true;
  for (auto& p : parts_) p->done.Set(err);
  parts_.clear();
  // A current part that is not inside a read belongs to nobody any more;
  // one that is being read is released by the reader when its read returns.
  if (current_part_ && !reading_) {
    current_part_->done.Set(err);
    current_part_.reset();
  }
  more_parts_.notify_all();
}

std::string MultipartStream::ObjectETag() const {
  std::vector<std::string> etags;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, part] : delivered_) etags.push_back(part->etag);
  }
  return s3::auth::MultipartETag(etags);
}

std::set<int> MultipartStream::AddedParts() const {
  std::lock_guard lock(mu_);
  std::set<int> out;
  for (const auto& [id, part] : delivered_) out.insert(id);
  if (current_part_) out.insert(current_part_->id);
  for (const auto& p : parts_) out.insert(p->id);
  return out;
}

}  // namespace kuvra::pkg::vemzagw
