/*
 * Wraps a gateway so that unexpected failures of its object layers leave a record, while results
 * reach the caller as the layer gave them. Logging builds a GatewayLogging, whose NewGatewayLayer
 * wraps the inner layer in a LayerLogging, whose OpenObjectReader in turn wraps the opened reader
 * in a ReaderLogging. Errors from the layer and its readers meet in LayerLogging::log, which
 * decides whether to write. Methods returning a plain Error pass it through log; those returning a
 * Result show log the error and return the Result itself.
 */
#include "pkg/vemzagw/logging.h"

#include "platform/s3/errors.h"

namespace kuvra::pkg::vemzagw {

// Decides what stays out of the log: a missing bucket or object gives true and is not written, a
// not-implemented or invalid-range error gives false and is.
bool IsVemzaError(const kuvra::Error& err) { return s3::IsBucketObjectError(err); }

namespace {

// Forwards every call to layer_; error results pass through log first.
class LayerLogging final : public s3::ObjectLayer {
  // Forwards the reads of an opened object; failures pass through log.
  class ReaderLogging final : public s3::ObjectReader {
   public:
    // The base class is initialised before the members, so info is read while reader still owns
    // the object. reader must not be null.
    ReaderLogging(std::unique_ptr<s3::ObjectReader> reader, LayerLogging* owner)
        : ObjectReader(reader->info), reader_(std::move(reader)), owner_(owner) {}
    // A failure while the data is being read shows up here, after OpenObjectReader has already
    // succeeded, so logging the open alone would miss it.
    kuvra::Error Read(const Context& ctx, int64_t start_offset, int64_t length, io::Writer& writer) override {
      return owner_->log(reader_->Read(ctx, start_offset, length, writer));
    }

   private:
    std::unique_ptr<s3::ObjectReader> reader_;
    // Not owning: Read reaches log through this pointer, so the LayerLogging has to outlive the
    // readers it opened.
    LayerLogging* owner_;
  };

 public:
  LayerLogging(std::shared_ptr<s3::ObjectLayer> layer, log::Logger logger)
      : layer_(std::move(layer)), logger_(std::move(logger)) {}

  kuvra::Error Shutdown(const Context& ctx) override {
    // log hands back what it was given, so an empty error, meaning success, passes straight
    // through here and in the other methods of this shape.
    return log(layer_->Shutdown(ctx));
  }
  s3::StorageInfo StorageInfo(const Context& ctx) override {
    // The return type carries no error, so there is nothing to show to log.
    return layer_->StorageInfo(ctx);
  }
  kuvra::Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) override {
    return log(layer_->MakeBucketWithLocation(ctx, bucket, location));
  }
  Result<s3::BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override {
    auto r = layer_->GetBucketInfo(ctx, bucket);
    // error() is read only when r holds no value. What log returns is dropped, since r itself
    // carries the error to the caller.
    if (!r) (void)log(r.error());
    return r;
  }
  Result<std::vector<s3::BucketInfo>> ListBuckets(const Context& ctx) override {
    auto r = layer_->ListBuckets(ctx);
    if (!r) (void)log(r.error());
    return r;
  }
  kuvra::Error DeleteBucket(const Context& ctx, const std::string& bucket) override {
    return log(layer_->DeleteBucket(ctx, bucket));
  }
  Result<s3::ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& marker, const std::string& delimiter, int max_keys) override {
    auto r = layer_->ListObjects(ctx, bucket, prefix, marker, delimiter, max_keys);
    if (!r) (void)log(r.error());
    return r;
  }
  Result<s3::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& continuation_token, const std::string& delimiter, int max_keys, bool fetch_owner, const std::string& start_after) override {
    auto r = layer_->ListObjectsV2(ctx, bucket, prefix, continuation_token, delimiter, max_keys, fetch_owner, start_after);
    if (!r) (void)log(r.error());
    return r;
  }
  kuvra::Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t start_offset, int64_t length, io::Writer& writer, const std::string& etag) override {
    return log(layer_->GetObject(ctx, bucket, object, start_offset, length, writer, etag));
  }
  Result<s3::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object) override {
    auto r = layer_->GetObjectInfo(ctx, bucket, object);
    if (!r) (void)log(r.error());
    return r;
  }
  Result<std::unique_ptr<s3::ObjectReader>> OpenObjectReader(const Context& ctx, const std::string& bucket, const std::string& object) override {
    auto r = layer_->OpenObjectReader(ctx, bucket, object);
    if (!r) {
      (void)log(r.error());
      // Has to return before the wrapping below, which dereferences r: a failed Result has no
      // reader to move out.
      return r;
    }
    // The wrapper takes over the reader and gets this layer's address, so later Read failures go
    // to the same logger as a failed open.
    return std::unique_ptr<s3::ObjectReader>(std::make_unique<ReaderLogging>(std::move(*r), this));
  }
  Result<s3::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object, s3::HashReader& data, s3::Metadata metadata) override {
    // data goes on by reference and is not read here, so the inner layer finds it as the caller
    // left it. metadata is moved, as nothing here needs it after the call.
    auto r = layer_->PutObject(ctx, bucket, object, data, std::move(metadata));
    if (!r) (void)log(r.error());
    return r;
  }
  Result<s3::ObjectInfo> CopyObject(const Context& ctx, const std::string& src_bucket, const std::string& src_object, const std::string& dst_bucket, const std::string& dst_object, const s3::ObjectInfo& src_info, s3::MetadataDirective directive) override {
    auto r = layer_->CopyObject(ctx, src_bucket, src_object, dst_bucket, dst_object, src_info, std::move(directive));
    if (!r) (void)log(r.error());
    return r;
  }
  kuvra::Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) override {
    return log(layer_->DeleteObject(ctx, bucket, object));
  }
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object, s3::Metadata metadata) override {
    auto r = layer_->NewMultipartUpload(ctx, bucket, object, std::move(metadata));
    if (!r) (void)log(r.error());
    return r;
  }
  Result<s3::PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object, const std::string& upload_id, int part_id, s3::HashReader& data) override {
    auto r = layer_->PutObjectPart(ctx, bucket, object, upload_id, part_id, data);
    if (!r) (void)log(r.error());
    return r;
  }
  Result<s3::PartInfo> CopyObjectPart(const Context& ctx, const std::string& src_bucket, const std::string& src_object, const std::string& dst_bucket, const std::string& dst_object, const std::string& upload_id, int part_id, int64_t start_offset, int64_t length, const s3::ObjectInfo& src_info) override {
    // The in-memory back end answers this call with NotImplemented, which lies outside the
    // bucket/object family and therefore leaves a record.
    auto r = layer_->CopyObjectPart(ctx, src_bucket, src_object, dst_bucket, dst_object, upload_id, part_id, start_offset, length, src_info);
    if (!r) (void)log(r.error());
    return r;
  }
  kuvra::Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object, const std::string& upload_id) override {
    return log(layer_->AbortMultipartUpload(ctx, bucket, object, upload_id));
  }
  Result<s3::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object, const std::string& upload_id, std::vector<s3::CompletePart> parts) override {
    // parts is moved into the call, so its contents can no longer be relied on when the error is
    // logged.
    auto r = layer_->CompleteMultipartUpload(ctx, bucket, object, upload_id, std::move(parts));
    if (!r) (void)log(r.error());
    return r;
  }
  Result<s3::ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket, const std::string& object, const std::string& upload_id, int part_number_marker, int max_parts) override {
    auto r = layer_->ListObjectParts(ctx, bucket, object, upload_id, part_number_marker, max_parts);
    if (!r) (void)log(r.error());
    return r;
  }
  Result<s3::ListMultipartsInfo> ListMultipartUploads( const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& key_marker, const std::string& upload_id_marker, const std::string& delimiter, int max_uploads) override {
    auto r = layer_->ListMultipartUploads(ctx, bucket, prefix, key_marker, upload_id_marker, delimiter, max_uploads);
    if (!r) (void)log(r.error());
    return r;
  }
  kuvra::Error SetBucketPolicy(const Context& ctx, const std::string& bucket, const std::string& policy) override {
    return log(layer_->SetBucketPolicy(ctx, bucket, policy));
  }
  Result<std::string> GetBucketPolicy(const Context& ctx, const std::string& bucket) override {
    auto r = layer_->GetBucketPolicy(ctx, bucket);
    if (!r) (void)log(r.error());
    return r;
  }
  kuvra::Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override {
    return log(layer_->DeleteBucketPolicy(ctx, bucket));
  }
  bool IsEncryptionSupported() override {
    // The wrapper neither adds nor hides abilities; the answer is the inner layer's.
    return layer_->IsEncryptionSupported();
  }
  bool IsNotificationSupported() override {
    return layer_->IsNotificationSupported();
  }

 private:
  // Writes one record for an error that is not an ordinary bucket/object
  // answer; returns err unchanged (callers that return a Result holding err
  // discard the copy).
  kuvra::Error log(const kuvra::Error& err) const {
    // Success is tested first, so IsVemzaError is asked only about real errors. BucketNotFound,
    // for example, returns here unwritten, while a plain "network" error goes on to the logger.
    if (!err || IsVemzaError(err)) return err;
    // This is the one place that writes, and no forwarding method calls another one of this class,
    // so a failed call leaves at most one record from this wrapper.
    logger_.Error("gateway error:", log::NamedErr("error", err));
    return err;
  }

  // Shared ownership keeps the wrapped layer alive as long as this wrapper, even if the gateway
  // that made it is gone.
  std::shared_ptr<s3::ObjectLayer> layer_;
  log::Logger logger_;
};

// Passes on the gateway's own answers and adds the logging at the point where layers are made,
// giving each new layer a copy of the logger.
class GatewayLogging final : public s3::Gateway {
 public:
  GatewayLogging(std::shared_ptr<s3::Gateway> gateway, log::Logger logger)
      : gateway_(std::move(gateway)), log_(std::move(logger)) {}

  std::string Name() const override { return gateway_->Name(); }
  bool Production() const override { return gateway_->Production(); }
  // Always a wrapper, also beside an inner error (which is not logged here).
  s3::NewLayerResult NewGatewayLayer(const s3::Credentials& creds) override {
    auto inner = gateway_->NewGatewayLayer(creds);
    // After an inner error the wrapped layer may be null, and the forwarding methods dereference
    // it. Callers therefore have to test err: the returned layer pointer is not null either way.
    return {std::make_shared<LayerLogging>(std::move(inner.layer), log_), inner.err};
  }

 private:
  std::shared_ptr<s3::Gateway> gateway_;
  log::Logger log_;
};

}  // namespace

std::shared_ptr<s3::Gateway> Logging(std::shared_ptr<s3::Gateway> gateway, log::Logger logger) {
  // Only stores the gateway and the logger; the inner gateway is not called until a method of the
  // wrapper is.
  return std::make_shared<GatewayLogging>(std::move(gateway), std::move(logger));
}

}  // namespace kuvra::pkg::vemzagw
