/*
 * Gives object layers a default way to open an object for reading, and a base that refuses
 * operations a back end does not offer. OpenObjectReader fetches the record once and wraps it in a
 * reader; later reads go back to the same layer's GetObject. The GatewayUnsupported methods ignore
 * their arguments and return NotImplemented.
 */
#include "platform/s3/object_layer.h"

#include "platform/s3/errors.h"

namespace kuvra::platform::s3 {
namespace {

// Reads through the layer's GetObject, naming the record's ETag.
class LayerObjectReader final : public ObjectReader {
 public:
  LayerObjectReader(ObjectLayer& layer, std::string bucket, std::string object, ObjectInfo object_info)
      : ObjectReader(std::move(object_info)), layer_(layer), bucket_(std::move(bucket)), object_(std::move(object)) {}

  Error Read(const Context& ctx, int64_t start_offset, int64_t length, io::Writer& writer) override {
    // The ETag comes from the record fetched at opening, so the layer can tell which record the
    // read belongs to; it is empty when the back end keeps none.
    return layer_.GetObject(ctx, bucket_, object_, start_offset, length, writer, info.etag);
  }

 private:
  // Borrowed, so the layer must outlive the reader. The names below are copies, because the
  // caller's references end with the opening call.
  ObjectLayer& layer_;
  std::string bucket_, object_;
};

}  // namespace

Result<std::unique_ptr<ObjectReader>> ObjectLayer::OpenObjectReader(const Context& ctx, const std::string& bucket,
                                                                    const std::string& object) {
  KUVRA_ASSIGN_OR_RETURN(ObjectInfo info, GetObjectInfo(ctx, bucket, object));
  return std::unique_ptr<ObjectReader>(std::make_unique<LayerObjectReader>(*this, bucket, object, std::move(info)));
}

Result<PartInfo> GatewayUnsupported::CopyObjectPart(const Context&, const std::string&,
                                                    const std::string&, const std::string&,
                                                    const std::string&, const std::string&, int,
                                                    int64_t, int64_t, const ObjectInfo&) {
  return NotImplemented();
}
Result<ListMultipartsInfo> GatewayUnsupported::ListMultipartUploads(
    const Context&, const std::string&, const std::string&, const std::string&,
    const std::string&, const std::string&, int) {
  return NotImplemented();
}
Error GatewayUnsupported::SetBucketPolicy(const Context&, const std::string&, const std::string&) {
  return NotImplemented();
}
Result<std::string> GatewayUnsupported::GetBucketPolicy(const Context&, const std::string&) {
  return NotImplemented();
}
Error GatewayUnsupported::DeleteBucketPolicy(const Context&, const std::string&) {
  return NotImplemented();
}

}  // namespace kuvra::platform::s3
