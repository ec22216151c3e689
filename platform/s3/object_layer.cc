#include "platform/s3/object_layer.h"

#include "platform/s3/errors.h"

namespace kuvra::platform::s3 {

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
