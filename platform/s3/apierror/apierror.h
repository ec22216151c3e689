// S3 API errors: the code, message and HTTP status an S3 endpoint answers
// with. Carried inside an Error as its payload so that readers and handlers
// deep in a request can fail with an exact S3 code.
//
//   return apierror::Make(apierror::kBadDigest);
//   if (auto* api = apierror::Of(err)) status = api->status;
#pragma once

#include <string>

#include "platform/errs/errs.h"

namespace kuvra::platform::s3::apierror {

struct ApiError {
  std::string code;     // "SignatureDoesNotMatch"
  std::string message;  // human-readable text for the XML body
  int status = 500;     // HTTP status
};

// An Error whose text is "<code>: <message>" and whose payload is api.
inline errs::Error Make(const ApiError& api) {
  return errs::Error::WithPayload(api.code + ": " + api.message, api);
}
// The S3 error carried by err (through class wrappers), or nullptr.
inline const ApiError* Of(const errs::Error& err) { return err.Find<ApiError>(); }

// Common errors, with the texts and statuses S3 uses.
inline const ApiError kAccessDenied{"AccessDenied", "Access Denied.", 403};
inline const ApiError kSignatureDoesNotMatch{
    "SignatureDoesNotMatch",
    "The request signature we calculated does not match the signature you provided. Check your "
    "key and signing method.",
    403};
inline const ApiError kInvalidAccessKeyId{
    "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.", 403};
inline const ApiError kAuthorizationHeaderMalformed{
    "AuthorizationHeaderMalformed", "The authorization header is malformed.", 400};
inline const ApiError kRequestTimeTooSkewed{
    "RequestTimeTooSkewed",
    "The difference between the request time and the server's time is too large.", 403};
inline const ApiError kExpiredToken{"AccessDenied", "Request has expired", 403};
inline const ApiError kIncompleteBody{
    "IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header.",
    400};
inline const ApiError kBadDigest{"BadDigest",
                                 "The Content-MD5 you specified did not match what we received.", 400};
inline const ApiError kInvalidDigest{"InvalidDigest", "The Content-MD5 you specified is not valid.", 400};
inline const ApiError kXAmzContentSHA256Mismatch{
    "XAmzContentSHA256Mismatch",
    "The provided 'x-amz-content-sha256' header does not match what was computed.", 400};
inline const ApiError kInvalidArgument{"InvalidArgument", "Invalid Argument", 400};
inline const ApiError kInvalidRequest{"InvalidRequest", "Invalid Request", 400};
inline const ApiError kEntityTooLarge{"EntityTooLarge",
                                      "Your proposed upload exceeds the maximum allowed object size.", 400};
inline const ApiError kMissingContentLength{"MissingContentLength",
                                            "You must provide the Content-Length HTTP header.", 411};
inline const ApiError kNotImplemented{
    "NotImplemented", "A header you provided implies functionality that is not implemented", 501};
inline const ApiError kInternalError{"InternalError",
                                     "We encountered an internal error, please try again.", 500};
inline const ApiError kMalformedXML{
    "MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema.",
    400};
inline const ApiError kMethodNotAllowed{"MethodNotAllowed",
                                        "The specified method is not allowed against this resource.", 405};
inline const ApiError kRequestHeaderSectionTooLarge{
    "RequestHeaderSectionTooLarge", "Your request header section exceeds the maximum allowed size.", 400};
inline const ApiError kKeyTooLongError{"KeyTooLongError", "Your key is too long", 400};
inline const ApiError kInvalidURI{"InvalidURI", "Couldn't parse the specified URI.", 400};

}  // namespace kuvra::platform::s3::apierror
