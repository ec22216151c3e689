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

// Pairs each S3 error code with its message and HTTP status, and moves that triple in and out of
// the general Error type. A function that fails picks one of the constants, or copies one and
// changes its message, and passes it to Make. Make stores the whole struct as the payload, and Of
// finds it again further up, where the caller needs the status. The constants are shared by the
// whole program and are const, so a request-specific message needs a copy. They hold std::string
// members, so code that runs during static initialization elsewhere may read them before they are
// built.
struct ApiError {
  std::string code;     // "SignatureDoesNotMatch"
  std::string message;  // human-readable text for the XML body
  // An ApiError built without a status answers as a server failure, not as a success or a client
  // error.
  int status = 500;     // HTTP status
};

// An Error whose text is "<code>: <message>" and whose payload is api.
inline errs::Error Make(const ApiError& api) {
  // The text is put together here, so a message has to be changed on a copy before the call, as
  // Malformed does in authenticate.cc. With kNoSuchKey the text is "NoSuchKey: The specified key
  // does not exist.", while the payload still holds the three fields apart, so nobody has to parse
  // the text to get the status.
  return errs::Error::WithPayload(api.code + ": " + api.message, api);
}
// The S3 error carried by err (through class wrappers), or nullptr.
inline const ApiError* Of(const errs::Error& err) { return err.Find<ApiError>(); }

// Common errors, with the texts and statuses S3 uses.
inline const ApiError kAccessDenied{"AccessDenied", "Access Denied.", 403};
// Both signature versions answer with this when no accepted form of the request matches, and also
// when the signature sent cannot be decoded, so the code alone does not tell the two cases apart.
inline const ApiError kSignatureDoesNotMatch{
    "SignatureDoesNotMatch",
    "The request signature we calculated does not match the signature you provided. Check your "
    "key and signing method.",
    403};
// The authenticators return this before they compute a signature, so an unknown key id combined
// with a bad signature reports the key id.
inline const ApiError kInvalidAccessKeyId{
    "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.", 403};
// The message is the general form. Malformed in authenticate.cc copies this entry and replaces the
// message with one that names the faulty field.
inline const ApiError kAuthorizationHeaderMalformed{
    "AuthorizationHeaderMalformed", "The authorization header is malformed.", 400};
// Used for requests signed in the Authorization header, where a clock that is too far ahead fails
// just like one that is too far behind. Presigned URLs report kExpiredToken when they are too old.
inline const ApiError kRequestTimeTooSkewed{
    "RequestTimeTooSkewed",
    "The difference between the request time and the server's time is too large.", 403};
// The code sent is "AccessDenied", not the name of the constant. A caller that compares codes sees
// the same value and status as for kAccessDenied; only the message tells an expired URL from a
// plain refusal.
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
// This has the same status as the default of ApiError::status, so it and an entry without a status
// both answer 500.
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

// Errors of the object operations.
inline const ApiError kNoSuchBucket{"NoSuchBucket", "The specified bucket does not exist", 404};
inline const ApiError kNoSuchKey{"NoSuchKey", "The specified key does not exist.", 404};
inline const ApiError kNoSuchUpload{
    "NoSuchUpload",
    "The specified multipart upload does not exist. The upload ID may be invalid, or the upload "
    "may have been aborted or completed.",
    404};
inline const ApiError kInvalidBucketName{"InvalidBucketName", "The specified bucket is not valid.", 400};
// The code on the wire has a prefix that the constant's name lacks, so compare against this
// literal and not against the name.
inline const ApiError kInvalidObjectName{"XVemzaInvalidObjectName", "Object name contains unsupported characters.",
                                         400};
inline const ApiError kBucketAlreadyExists{
    "BucketAlreadyExists",
    "The requested bucket name is not available. The bucket namespace is shared by all users of "
    "the system. Please select a different name and try again.",
    409};
inline const ApiError kBucketNotEmpty{"BucketNotEmpty", "The bucket you tried to delete is not empty", 409};
inline const ApiError kInvalidRange{"InvalidRange", "The requested range is not satisfiable", 416};
inline const ApiError kInvalidPart{
    "InvalidPart",
    "One or more of the specified parts could not be found. The part may not have been uploaded, "
    "or the specified entity tag may not match the part's entity tag.",
    400};
inline const ApiError kInvalidPartOrder{
    "InvalidPartOrder", "The list of parts was not in ascending order. The parts list must be specified in order by part number.",
    400};
inline const ApiError kRequestTimeout{
    "RequestTimeout",
    "Your socket connection to the server was not read from or written to within the timeout period.", 400};
inline const ApiError kSlowDown{"SlowDown", "Please reduce your request rate.", 503};
inline const ApiError kBadRequest{"BadRequest", "An error occurred when parsing the HTTP request.", 400};
inline const ApiError kMissingSecurityHeader{"MissingSecurityHeader",
                                             "Your request is missing a required header.", 400};
// Several entries from here on share the code "InvalidArgument" and status 400 and differ in
// message alone: encoding type, max keys, continuation token, part number, copy source and
// metadata directive. Code that must tell them apart cannot do so by ApiError::code.
inline const ApiError kInvalidEncodingType{"InvalidArgument", "Invalid Encoding Method specified in Request",
                                           400};
inline const ApiError kInvalidMaxKeys{"InvalidArgument", "Argument maxKeys must be an integer between 0 and 2147483647",
                                      400};
inline const ApiError kInvalidContinuationToken{"InvalidArgument", "The continuation token provided is incorrect",
                                                400};
inline const ApiError kInvalidPartNumber{"InvalidArgument",
                                         "Part number must be an integer between 1 and 10000, inclusive", 400};
inline const ApiError kInvalidCopySource{"InvalidArgument", "Copy Source must mention the source bucket and key: sourcebucket/sourcekey",
                                         400};
// This one goes out as "InvalidRequest", unlike kInvalidCopySource just above, which is an
// "InvalidArgument".
inline const ApiError kInvalidCopyDest{
    "InvalidRequest",
    "This copy request is illegal because it is trying to copy an object to itself without changing "
    "the object's metadata, storage class, website redirect location or encryption attributes.",
    400};
inline const ApiError kInvalidMetadataDirective{"InvalidArgument", "Unknown metadata directive.", 400};
inline const ApiError kMetadataTooLarge{"MetadataTooLarge",
                                        "Your metadata headers exceed the maximum allowed metadata size.", 400};
inline const ApiError kUnexpectedContent{"UnexpectedContent", "This request does not support content", 400};

}  // namespace kuvra::platform::s3::apierror
