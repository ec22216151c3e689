#include "pkg/vemzagw/multipart.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <thread>

#include "pkg/vemzagw/convert.h"
#include "pkg/vemzagw/gateway.h"
#include "platform/metrics/metrics.h"
#include "platform/s3/apierror/apierror.h"
#include "platform/s3/auth/digest.h"
#include "platform/strings/strings.h"

namespace kuvra::pkg::vemzagw {

namespace {

metrics::Scope& mon = metrics::Package("pkg/vemzagw");

namespace apierror = s3::apierror;

// An error of class kGatewayError that the framework answers with api's code.
kuvra::Error Coded(std::string text, std::string code, int status) {
  return kGatewayError.Wrap(errs::Error::WithPayload(text, apierror::ApiError{code, text, status}));
}

kuvra::Error Missing(const std::string& id) {
  return Coded(fmt::format("pending upload \"{}\" missing", id), "NoSuchUpload", 404);
}

kuvra::Error Mismatch(const std::string& id) {
  return Coded(fmt::format("pending upload \"{}\" bucket/object name mismatch", id), "NoSuchUpload", 404);
}

}  // namespace

// ---- MultipartStream ----

std::shared_ptr<MultipartStream> NewMultipartStream(std::chrono::milliseconds idle_limit, env::Clock& clock) {
  return std::make_shared<MultipartStream>(idle_limit, clock);
}

kuvra::Error MultipartStream::refusedLocked(int part_number) const {
  if (finished_ || closed_) {
    if (err_) return kGatewayError.Wrap(err_);
    return kGatewayError.New("upload is being completed: no more parts are taken");
  }
  if (part_number < 1) {
    return Coded(fmt::format("part {} already uploaded, next part ID is {}", part_number, next_id_), "InvalidPart",
                 400);
  }
  return {};
}

std::shared_ptr<StreamPart> MultipartStream::storedLocked(int part_number) const {
  if (current_part_ && current_part_->id == part_number) return current_part_;
  auto it = delivered_.find(part_number);
  return it == delivered_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamPart> MultipartStream::StoredPart(int part_number) const {
  std::lock_guard lock(mu_);
  return storedLocked(part_number);
}

Offered MultipartStream::offerLocked(std::shared_ptr<StreamPart> p) {
  if (auto earlier = storedLocked(p->id)) return {std::move(earlier), true};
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
  if (kuvra::Error refused = refusedLocked(part_number)) return refused;
  auto p = std::make_shared<StreamPart>();
  p->id = part_number;
  p->reader = &reader;
  return offerLocked(std::move(p));
}

Result<Offered> MultipartStream::AddSpooledPart(int part_number, std::unique_ptr<SpoolFile> body, std::string etag) {
  std::lock_guard lock(mu_);
  if (kuvra::Error refused = refusedLocked(part_number)) return refused;
  auto p = std::make_shared<StreamPart>();
  p->id = part_number;
  p->size.store(body->Size());
  p->spooled = std::move(body);
  p->etag = std::move(etag);
  p->done.Set(kuvra::Error());
  return offerLocked(std::move(p));
}

bool MultipartStream::WouldWait(int part_number) const {
  std::lock_guard lock(mu_);
  if (finished_ || closed_ || part_number < next_id_) return false;
  return part_number > next_id_ || current_part_ != nullptr;
}

bool MultipartStream::idleLocked() const {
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
  return idleLocked();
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
        idleLocked()) {
      abortLocked(kGatewayError.Newf("part {} did not arrive within {}s", next_id_, idle_limit_.count() / 1000.0));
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
    abortLocked(r.err);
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
  abortLocked(err);
}

void MultipartStream::abortLocked(const kuvra::Error& err) {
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

// ---- MultipartUpload ----

MultipartUpload::MultipartUpload(std::string id, std::string bucket, std::string object, s3::Metadata metadata,
                                 std::chrono::milliseconds idle_limit, env::Clock& clock)
    : id(std::move(id)),
      bucket(std::move(bucket)),
      object(std::move(object)),
      metadata(std::move(metadata)),
      stream(NewMultipartStream(idle_limit, clock)) {}

void MultipartUpload::addCompletedPart(s3::PartInfo part) {
  std::lock_guard lock(mu_);
  for (auto& p : completed_) {
    if (p.part_number == part.part_number) {
      p = std::move(part);
      return;
    }
  }
  completed_.push_back(std::move(part));
}

std::vector<s3::PartInfo> MultipartUpload::getCompletedParts() const {
  std::lock_guard lock(mu_);
  return completed_;
}

void MultipartUpload::fail(kuvra::Error err) { done.Set({std::move(err), {}}); }
void MultipartUpload::complete(s3::ObjectInfo info) { done.Set({kuvra::Error(), std::move(info)}); }

void MultipartUpload::setStarter(std::function<void()> starter) {
  std::lock_guard lock(mu_);
  starter_ = std::move(starter);
}

kuvra::Error MultipartUpload::start(const std::function<Result<KeyLock>()>& lock) {
  std::lock_guard starting(start_mu_);
  if (started()) return {};
  KeyLock key;
  if (lock) {
    auto taken = lock();
    if (!taken) return taken.error();
    key = std::move(*taken);
  }
  std::function<void()> run;
  {
    std::lock_guard guard(mu_);
    if (started_) return {};  // prevented meanwhile: the key goes back
    started_ = true;
    key_ = std::move(key);
    run = std::move(starter_);
  }
  if (run) run();
  return {};
}

bool MultipartUpload::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void MultipartUpload::releaseKey() {
  KeyLock key;
  {
    std::lock_guard lock(mu_);
    key = std::move(key_);
  }
}

std::shared_ptr<MultipartUpload> MultipartUpload::takePredecessor() {
  std::lock_guard lock(mu_);
  return std::move(predecessor_);
}

void MultipartUpload::setPredecessor(std::shared_ptr<MultipartUpload> p) {
  std::lock_guard lock(mu_);
  predecessor_ = std::move(p);
}

bool MultipartUpload::preventStart() {
  std::lock_guard lock(mu_);
  if (started_) return false;
  started_ = true;
  starter_ = nullptr;
  return true;
}

// ---- MultipartUploads ----

std::shared_ptr<MultipartUploads> NewMultipartUploads() { return std::make_shared<MultipartUploads>(); }

MultipartUploads::MultipartUploads(std::chrono::milliseconds idle_limit, int max_pending, env::Clock& clock)
    : idle_limit_(idle_limit), max_pending_(max_pending), clock_(clock) {}

void MultipartUploads::expireLocked() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& upload = it->second;
    if (upload->stream->Idle() && upload->preventStart()) {
      kuvra::Error err = kGatewayError.Newf("pending upload \"{}\" expired: no part within {}s", upload->id,
                                            idle_limit_.count() / 1000.0);
      upload->stream->Abort(err);  // removes its spooled parts
      upload->fail(err);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // Completions go oldest first once they are past their time, or beyond
  // the bound; one still running is kept (it has a waiting request).
  const auto now = clock_.Now();
  for (auto it = completion_order_.begin(); it != completion_order_.end();) {
    auto c = completions_.find(*it);
    if (c == completions_.end()) {
      it = completion_order_.erase(it);
      continue;
    }
    const bool ended = c->second.ended.has_value();
    if (ended && (completions_.size() > kCompletionsKept || now - *c->second.ended >= kCompletionKeepTime)) {
      completions_.erase(c);
      it = completion_order_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::string> MultipartUploads::newIDLocked() const {
  for (;;) {
    uint8_t raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return kGatewayError.New("no random upload ID: the random source failed");
    std::string id = platform::strings::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    if (!pending_.count(id) && !completions_.count(id)) return id;
  }
}

size_t MultipartUploads::Pending() {
  std::unique_lock lock(mu_);
  expireLocked();
  return pending_.size();
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Create(const std::string& bucket,
                                                                  const std::string& object, s3::Metadata metadata) {
  std::unique_lock lock(mu_);
  expireLocked();
  size_t replacing = 0;
  for (const auto& [id, upload] : pending_) {
    if (upload->bucket == bucket && upload->object == object) replacing++;
  }
  if (static_cast<int64_t>(pending_.size() - replacing) >= max_pending_) {
    return SlowDown(fmt::format("{} multipart uploads are pending, the most this gateway takes", pending_.size()));
  }
  KUVRA_ASSIGN_OR_RETURN(std::string id, newIDLocked());
  std::shared_ptr<MultipartUpload> predecessor;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->bucket == bucket && it->second->object == object) {
      auto replaced = it->second;
      replaced->stream->Abort(kGatewayError.New("aborted by another upload to the same location"));
      if (replaced->preventStart()) {
        // Its task never starts when it had no part yet; nobody waits for
        // it, but whatever it was to wait for, the new one waits for.
        replaced->fail(kGatewayError.New("aborted by another upload to the same location"));
        predecessor = replaced->takePredecessor();
      } else {
        predecessor = replaced;
      }
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  auto upload =
      std::make_shared<MultipartUpload>(std::move(id), bucket, object, std::move(metadata), idle_limit_, clock_);
  upload->setPredecessor(std::move(predecessor));
  pending_[upload->id] = upload;
  return upload;
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::getLocked(const std::string& bucket,
                                                                     const std::string& object,
                                                                     const std::string& upload_id) {
  expireLocked();
  auto it = pending_.find(upload_id);
  if (it == pending_.end()) return Missing(upload_id);
  if (it->second->bucket != bucket || it->second->object != object) return Mismatch(upload_id);
  it->second->touch();
  return it->second;
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Get(const std::string& bucket, const std::string& object,
                                                               const std::string& upload_id) {
  std::unique_lock lock(mu_);
  return getLocked(bucket, object, upload_id);
}

Result<std::pair<std::shared_ptr<MultipartUpload>, MultipartStream::Receiving>> MultipartUploads::ReceivePart(
    const std::string& bucket, const std::string& object, const std::string& upload_id) {
  std::unique_lock lock(mu_);
  KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<MultipartUpload> upload, getLocked(bucket, object, upload_id));
  auto receiving = upload->stream->Receive();
  return std::pair{std::move(upload), std::move(receiving)};
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Remove(const std::string& bucket,
                                                                  const std::string& object,
                                                                  const std::string& upload_id) {
  std::unique_lock lock(mu_);
  auto upload = getLocked(bucket, object, upload_id);
  if (upload) pending_.erase(upload_id);
  return upload;
}

void MultipartUploads::RemoveByID(const std::string& upload_id) {
  std::unique_lock lock(mu_);
  pending_.erase(upload_id);
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Complete(const std::string& bucket,
                                                                    const std::string& object,
                                                                    const std::string& upload_id,
                                                                    const std::vector<s3::CompletePart>& parts) {
  std::unique_lock lock(mu_);
  KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<MultipartUpload> upload, getLocked(bucket, object, upload_id));
  pending_.erase(upload_id);
  completions_[upload_id] = Completion{bucket, object, parts, upload, std::nullopt};
  completion_order_.push_back(upload_id);
  return upload;
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Completed(const std::string& bucket,
                                                                     const std::string& object,
                                                                     const std::string& upload_id,
                                                                     const std::vector<s3::CompletePart>& parts) {
  std::unique_lock lock(mu_);
  expireLocked();
  auto it = completions_.find(upload_id);
  if (it == completions_.end()) return Missing(upload_id);
  const Completion& c = it->second;
  if (c.bucket != bucket || c.object != object) return Mismatch(upload_id);
  auto same = [](const s3::CompletePart& a, const s3::CompletePart& b) {
    return a.part_number == b.part_number && a.etag == b.etag;
  };
  if (!std::equal(c.parts.begin(), c.parts.end(), parts.begin(), parts.end(), same)) {
    return Coded(fmt::format("upload \"{}\" was completed with another part list", upload_id), "NoSuchUpload",
                 404);
  }
  return c.upload;
}

void MultipartUploads::CompletionEnded(const std::string& upload_id) {
  std::unique_lock lock(mu_);
  auto it = completions_.find(upload_id);
  if (it != completions_.end() && !it->second.ended) it->second.ended = clock_.Now();
  expireLocked();
}

bool MultipartUploads::ClaimBucket(const std::string& bucket) {
  std::unique_lock lock(mu_);
  expireLocked();
  for (const auto& [id, upload] : pending_) {
    if (upload->bucket == bucket && upload->stream->HasParts()) return false;
  }
  for (const auto& [id, c] : completions_) {
    if (c.bucket == bucket && !c.upload->done.IsSet()) return false;
  }
  kuvra::Error err = kGatewayError.Newf("aborted: bucket \"{}\" is deleted", bucket);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->bucket != bucket) {
      ++it;
      continue;
    }
    // No part was received: a task that started waits for its first part
    // and ends with the abort, storing nothing.
    it->second->stream->Abort(err);
    if (it->second->preventStart()) it->second->fail(err);
    it = pending_.erase(it);
  }
  return true;
}

std::vector<std::shared_ptr<MultipartUpload>> MultipartUploads::AbortAll(const kuvra::Error& err) {
  std::map<std::string, std::shared_ptr<MultipartUpload>> taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(pending_);
  }
  std::vector<std::shared_ptr<MultipartUpload>> running;
  for (auto& [id, upload] : taken) {
    upload->stream->Abort(err);
    if (upload->preventStart()) {
      upload->fail(err);
    } else {
      running.push_back(upload);
    }
  }
  return running;
}

// ---- object-layer operations ----

Result<std::string> GatewayLayer::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, s3::Metadata metadata) {
  using R = Result<std::string>;
  return mon.Trace("NewMultipartUpload", ctx, [&](const Context& ctx) -> R {
    // Not while the bucket is being deleted: the upload would be left over.
    auto writing = gateway_->bucket_writes->Write(bucket);
    auto info = gateway_->project->GetBucketInfo(ctx, bucket);
    if (!info) return R(convertError(info.error(), bucket, ""));

    auto registry = gateway_->multipart;
    auto created = registry->Create(bucket, object, metadata);
    if (!created) return R(created.error());
    auto upload = *created;
    // The task's own copy of the metadata; the registry keeps the other.
    lib::uplink::UploadOptions opts;
    if (auto it = metadata.find("content-type"); it != metadata.end()) {
      opts.content_type = it->second;
      metadata.erase(it);
    }
    opts.metadata = std::move(metadata);
    // The object's ETag is S3's multipart form, of the parts the object holds.
    opts.etag = [stream = upload->stream] { return stream->ObjectETag(); };
    auto layer = std::make_shared<GatewayLayer>(gateway_);
    Context task_ctx = ctx;
    upload->setStarter([layer, registry, keep = upload, opts, task_ctx]() mutable {
      // The task owns a reference to its upload for as long as it runs.
      std::thread([layer, registry, keep = std::move(keep), opts = std::move(opts), task_ctx] {
        // An aborted upload that this one replaced cleans up under the same
        // path: it must be done before this one stores anything there.
        if (auto before = keep->takePredecessor()) (void)before->done.Get();
        auto result = layer->putObject(task_ctx, keep->bucket, keep->object, *keep->stream, opts);
        registry->RemoveByID(keep->id);
        // The key is free before anyone learns that the upload ended.
        keep->releaseKey();
        if (!result) {
          // Release any part request still waiting on the stream.
          keep->stream->Abort(result.error());
          keep->fail(result.error());
        } else {
          keep->complete(std::move(*result));
        }
      }).detach();
    });
    return R(upload->id);
  });
}

namespace {

// Reads a part body to its end for its digests (the hashing reader checks
// the declared ones there); the bytes go nowhere.
kuvra::Error DrainBody(s3::HashReader& data) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    io::ReadResult r = data.Read(io::ByteSpan(buf.data(), buf.size()));
    if (r.err) return r.err.Is(io::ErrEOF) ? kuvra::Error() : r.err;
  }
}

// The answer for a part whose body was taken, kept for ListParts.
s3::PartInfo RecordPart(MultipartUpload& upload, int part_id, const StreamPart& part) {
  s3::PartInfo info;
  info.part_number = part_id;
  info.last_modified = std::chrono::system_clock::now();
  info.etag = part.etag;
  info.size = part.size.load();
  upload.addCompletedPart(info);
  return info;
}

// The answer to a part sent again once its number is in the object: the
// earlier copy's answer when the bytes are the same (their MD5, md5), else
// InvalidPart.
Result<s3::PartInfo> SameAsEarlier(const Context& ctx, MultipartUpload& upload, int part_id, StreamPart& earlier,
                                   const std::string& md5) {
  // A copy still being read has its MD5 once it has been read to its end.
  auto done = earlier.done.Get(ctx);
  if (!done) return ctx.Err();
  if (*done) return *done;
  if (earlier.etag != md5) {
    return Coded(fmt::format("part {} is already stored in the object with other bytes (ETag {}), so it can no longer "
                             "be replaced",
                             part_id, earlier.etag),
                 "InvalidPart", 400);
  }
  for (const auto& p : upload.getCompletedParts()) {
    if (p.part_number == part_id && p.etag == md5) return p;
  }
  return RecordPart(upload, part_id, earlier);
}

}  // namespace

Result<s3::PartInfo> TakePart(const Context& ctx, MultipartUpload& upload, Spool& spool, int part_id,
                              s3::HashReader& data) {
  const auto& stream = upload.stream;
  if (auto earlier = stream->StoredPart(part_id)) {
    // Sent again once the earlier copy went into the object: only the same
    // bytes are the same part.
    if (kuvra::Error err = DrainBody(data)) return err;
    return SameAsEarlier(ctx, upload, part_id, *earlier, data.MD5Hex());
  }
  // The whole body goes to the spool, its digests checked at its end, before
  // it joins the upload: a body that fails fails this request alone and
  // leaves nothing, and the part can be sent again.
  auto spooled = spool.Store(data, data.Size());
  if (spooled) {
    KUVRA_ASSIGN_OR_RETURN(Offered offered, stream->AddSpooledPart(part_id, std::move(*spooled), data.MD5Hex()));
    if (offered.earlier) return SameAsEarlier(ctx, upload, part_id, *offered.part, data.MD5Hex());
    return RecordPart(upload, part_id, *offered.part);
  }
  if (!kSpoolFull.Has(spooled.error()) || data.BytesRead() > 0) return spooled.error();
  // Larger than the free spool: read straight into the object once it is
  // next in line (a body that fails then ends the upload); a later part is
  // sent again by the client after SlowDown.
  if (stream->WouldWait(part_id)) return spooled.error();
  KUVRA_ASSIGN_OR_RETURN(Offered offered, stream->AddPart(part_id, data));
  if (offered.earlier) {
    if (kuvra::Error err = DrainBody(data)) return err;
    return SameAsEarlier(ctx, upload, part_id, *offered.part, data.MD5Hex());
  }
  auto& part = offered.part;
  auto done = part->done.Get(ctx);
  if (!done) {
    // The server is shutting down; the reader must not be used any more.
    stream->Abort(ctx.Err());
    done = part->done.Get();
  }
  if (*done) return *done;
  return RecordPart(upload, part_id, *part);
}

Result<s3::PartInfo> GatewayLayer::PutObjectPart(const Context& ctx, const std::string& bucket,
                                                 const std::string& object, const std::string& upload_id,
                                                 int part_id, s3::HashReader& data) {
  using R = Result<s3::PartInfo>;
  return mon.Trace("PutObjectPart", ctx, [&](const Context& ctx) -> R {
    // The part counts as activity of the upload for as long as it arrives.
    auto received = gateway_->multipart->ReceivePart(bucket, object, upload_id);
    if (!received) return R(received.error());
    auto& upload = received->first;
    // The upload holds its key from its first part on.
    if (kuvra::Error err = upload->start(keyLocker(bucket, object))) return R(err);
    return TakePart(ctx, *upload, *gateway_->spool, part_id, data);
  });
}

kuvra::Error GatewayLayer::AbortMultipartUpload(const Context& ctx, const std::string& bucket,
                                                const std::string& object, const std::string& upload_id) {
  return mon.Trace("AbortMultipartUpload", ctx, [&](const Context&) -> kuvra::Error {
    auto upload = gateway_->multipart->Remove(bucket, object, upload_id);
    if (!upload) return upload.error();
    kuvra::Error abort = kGatewayError.New("abort");
    (*upload)->stream->Abort(abort);
    if ((*upload)->preventStart()) return kuvra::Error();  // nothing was ever uploaded
    auto result = (*upload)->done.Get();
    if (!result->error || result->error.Is(abort)) return kuvra::Error();
    return result->error;
  });
}

namespace {

// Why a Complete's part list does not name the parts that were sent, or
// empty when it does.
kuvra::Error CheckPartList(MultipartUpload& upload, const std::vector<s3::CompletePart>& parts) {
  // The object is made of the parts that were sent; a client list that names
  // others would otherwise complete silently with a different object.
  std::set<int> named;
  for (const auto& p : parts) named.insert(p.part_number);
  // The parts are stored as one stream in number order, so a gap would end
  // the object at the missing part: refused instead of storing less.
  if (!named.empty() && *named.rbegin() != static_cast<int>(named.size())) {
    int missing = 1;
    while (named.count(missing)) missing++;
    return Coded(fmt::format("parts are stored in one sequence from part 1: part {} is missing", missing),
                 "InvalidPart", 400);
  }
  if (named != upload.stream->AddedParts()) {
    return Coded("the part list names parts that were not uploaded, or leaves out uploaded ones", "InvalidPart", 400);
  }
  std::map<int, std::string> etags;
  for (const auto& p : upload.getCompletedParts()) etags[p.part_number] = p.etag;
  for (const auto& p : parts) {
    auto it = etags.find(p.part_number);
    if (!p.etag.empty() && it != etags.end() && !it->second.empty() && it->second != p.etag) {
      return Coded(fmt::format("part {} has another ETag than the one uploaded", p.part_number), "InvalidPart", 400);
    }
  }
  return {};
}

Result<s3::ObjectInfo> ResultOf(MultipartUpload& upload) {
  auto result = upload.done.Get();
  if (result->error) return result->error;
  return result->info;
}

}  // namespace

Result<s3::ObjectInfo> GatewayLayer::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                             const std::string& object,
                                                             const std::string& upload_id,
                                                             std::vector<s3::CompletePart> parts) {
  using R = Result<s3::ObjectInfo>;
  return mon.Trace("CompleteMultipartUpload", ctx, [&](const Context&) -> R {
    auto& registry = gateway_->multipart;
    auto pending = registry->Get(bucket, object, upload_id);
    if (!pending) {
      // A Complete sent again (its answer was lost, or it timed out while
      // the first one runs) gets the first one's result.
      KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<MultipartUpload> earlier,
                             registry->Completed(bucket, object, upload_id, parts));
      return ResultOf(*earlier);
    }
    if (kuvra::Error err = CheckPartList(**pending, parts)) return R(err);
    // An upload without parts stores an empty object; its task needs the key.
    if (kuvra::Error err = (*pending)->start(keyLocker(bucket, object))) return R(err);
    KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<MultipartUpload> upload,
                           registry->Complete(bucket, object, upload_id, parts));
    upload->stream->Close();
    R result = ResultOf(*upload);
    registry->CompletionEnded(upload_id);
    return result;
  });
}

Result<s3::ListPartsInfo> GatewayLayer::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                        const std::string& object, const std::string& upload_id,
                                                        int part_number_marker, int max_parts) {
  return mon.Trace("ListObjectParts", ctx, [&](const Context&) -> Result<s3::ListPartsInfo> {
    using R = Result<s3::ListPartsInfo>;
    auto upload = gateway_->multipart->Get(bucket, object, upload_id);
    if (!upload) return R(upload.error());
    s3::ListPartsInfo info;
    info.bucket = bucket;
    info.object = object;
    info.upload_id = upload_id;
    info.part_number_marker = part_number_marker;
    info.max_parts = max_parts;
    info.user_defined = (*upload)->metadata;
    auto all = (*upload)->getCompletedParts();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
    // S3's marker: the parts after it; NextPartNumberMarker: the last one
    // returned, to be passed back as the next marker.
    for (const auto& p : all) {
      if (p.part_number <= part_number_marker) continue;
      if (static_cast<int>(info.parts.size()) >= max_parts) {
        info.is_truncated = true;
        break;
      }
      info.parts.push_back(p);
    }
    if (info.is_truncated) {
      info.next_part_number_marker = info.parts.empty() ? part_number_marker : info.parts.back().part_number;
    }
    return R(std::move(info));
  });
}

}  // namespace kuvra::pkg::vemzagw
