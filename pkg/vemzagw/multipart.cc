#include "pkg/vemzagw/multipart.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/vemzagw/convert.h"
#include "pkg/vemzagw/gateway.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::vemzagw {

namespace {

metrics::Scope& mon = metrics::Package("pkg/vemzagw");

}  // namespace

Result<std::string> GatewayLayer::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, s3::Metadata metadata) {
  using R = Result<std::string>;
  return mon.Trace("NewMultipartUpload", ctx, [&](const Context& ctx) -> R {
    // Not while the bucket is being deleted: the upload would be left over.
    auto writing = gateway_->bucket_writes->Write(bucket);
    auto info = gateway_->project->GetBucketInfo(ctx, bucket);
    if (!info) return R(ConvertError(info.error(), bucket, ""));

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
    upload->SetStarter([layer, registry, keep = upload, opts, task_ctx, tasks = gateway_->upload_tasks]() mutable {
      // Ends the upload with its result: the key is free before anyone
      // learns that the upload ended, and a part request still waiting on
      // the stream is released.
      auto end = [registry](MultipartUpload& upload, Result<s3::ObjectInfo> result) {
        registry->RemoveByID(upload.id);
        upload.ReleaseKey();
        if (!result) {
          upload.stream->Abort(result.error());
          upload.fail(result.error());
        } else {
          upload.complete(std::move(*result));
        }
      };
      // The task owns a reference to its upload for as long as it runs.
      kuvra::Error spawned = tasks->Spawn([layer, end, keep, opts = std::move(opts), task_ctx] {
        // An aborted upload that this one replaced cleans up under the same
        // path: it must be done before this one stores anything there.
        if (auto before = keep->TakePredecessor()) (void)before->done.Get();
        end(*keep, layer->PutObjectFrom(task_ctx, keep->bucket, keep->object, *keep->stream, opts));
      });
      if (spawned) end(*keep, ConvertError(spawned, keep->bucket, keep->object));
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
  upload.AddCompletedPart(info);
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
    return CodedError(fmt::format("part {} is already stored in the object with other bytes (ETag {}), so it can no longer "
                             "be replaced",
                             part_id, earlier.etag),
                 "InvalidPart", 400);
  }
  for (const auto& p : upload.CompletedParts()) {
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
    if (kuvra::Error err = upload->start(KeyLocker(bucket, object))) return R(err);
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
    if ((*upload)->PreventStart()) return kuvra::Error();  // nothing was ever uploaded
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
    return CodedError(fmt::format("parts are stored in one sequence from part 1: part {} is missing", missing),
                 "InvalidPart", 400);
  }
  if (named != upload.stream->AddedParts()) {
    return CodedError("the part list names parts that were not uploaded, or leaves out uploaded ones", "InvalidPart", 400);
  }
  std::map<int, std::string> etags;
  for (const auto& p : upload.CompletedParts()) etags[p.part_number] = p.etag;
  for (const auto& p : parts) {
    auto it = etags.find(p.part_number);
    if (!p.etag.empty() && it != etags.end() && !it->second.empty() && it->second != p.etag) {
      return CodedError(fmt::format("part {} has another ETag than the one uploaded", p.part_number), "InvalidPart", 400);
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
    if (kuvra::Error err = (*pending)->start(KeyLocker(bucket, object))) return R(err);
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
    auto all = (*upload)->CompletedParts();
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
