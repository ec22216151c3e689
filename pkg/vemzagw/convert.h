// The gateway back end's tables between the project API and the S3
// framework: which project error becomes which S3 error, the object record
// of a listed or opened object, the byte ranges a download accepts, and the
// key-order listing request and answer of ListObjects (V1 and V2). Pure
// functions, safe for concurrent use; gateway.cc and multipart.cc are their
// callers.
#pragma once

#include <cstdint>
#include <string>

#include "lib/uplink/uplink.h"
#include "pkg/kuvra/metainfo.h"
#include "platform/errs/result.h"
#include "platform/s3/listing.h"
#include "platform/s3/object_layer.h"

namespace kuvra::pkg::vemzagw {

// Translates the project API's not-found and no-name errors into the
// framework's bucket/object errors, and a lack of threads for the request's
// transfers or an unreachable satellite into SlowDown (S3 clients retry it);
// any other error is returned unchanged, an empty one stays empty.
// Also called convertError.
kuvra::Error ConvertError(const kuvra::Error& err, const std::string& bucket, const std::string& object);

// An error of class kGatewayError (gateway.h) that the framework answers
// with the S3 error code and HTTP status given, text being its message.
kuvra::Error CodedError(std::string text, std::string code, int status);

// The object information record of an opened object's metadata. The ETag is
// the stored one, else the lower-case hex of the object's checksum.
platform::s3::ObjectInfo ObjectInfoFromMeta(const lib::uplink::ObjectMeta& meta);
// The same for an object listed under name (its full key).
platform::s3::ObjectInfo ObjectInfoFromListed(const kuvra::Object& item, std::string name);

// Whether [start_offset, start_offset + length) may be read from an object
// of size bytes (length -1: to the end); InvalidRange when not. Checked in
// signed arithmetic that cannot overflow.
kuvra::Error CheckDownloadRange(int64_t start_offset, int64_t length, int64_t size);

// The key-order request of a ListObjects page: delimiter "/" or none (else
// UnsupportedDelimiter), the page starts after marker.
Result<platform::s3::KeyOrderRequest> ListRequestV1(const std::string& prefix, const std::string& marker,
                                                    const std::string& delimiter, int max_keys);
// The same for ListObjectsV2: the page starts after the key the
// continuation token names (InvalidContinuationToken for a token this
// gateway did not make), or for the first page after start_after.
Result<platform::s3::KeyOrderRequest> ListRequestV2(const std::string& prefix,
                                                    const std::string& continuation_token,
                                                    const std::string& delimiter, int max_keys,
                                                    const std::string& start_after);

// The framework's answers of a key-order page: a truncated page names its
// last entry as the next marker (V1) or in the next continuation token (V2).
platform::s3::ListObjectsInfo ListObjectsInfoFromPage(platform::s3::KeyOrderPage page);
platform::s3::ListObjectsV2Info ListObjectsV2InfoFromPage(platform::s3::KeyOrderPage page,
                                                          const std::string& continuation_token);

}  // namespace kuvra::pkg::vemzagw
