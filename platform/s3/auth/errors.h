// The S3 errors of authentication and request bodies that the common list in
// apierror.h does not have.
#pragma once

#include "platform/s3/apierror/apierror.h"

namespace kuvra::platform::s3::auth {

// This error, kNotYetValid and kUnsignedHost share the code AccessDenied and status 403, so only
// the message tells a client which of them it met.
inline const apierror::ApiError kMissingDate{
    "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header", 403};
inline const apierror::ApiError kNotYetValid{"AccessDenied", "Request is not valid yet", 403};
inline const apierror::ApiError kUnsignedHost{
    "AccessDenied", "There were headers present in the request which were not signed", 403};
inline const apierror::ApiError kUnsupportedAuthorization{"InvalidArgument", "Unsupported Authorization Type",
                                                          400};
// The text lists all six required parameters and does not name the missing one, so the same
// constant fits whichever is absent.
inline const apierror::ApiError kQueryParametersError{
    "AuthorizationQueryParametersError",
    "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, X-Amz-Signature, "
    "X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.",
    400};
// 604800 is 7 * 24 * 3600, the value of kMaxPresignedExpiry in request.h. The number is written
// into the text, so a change to that constant has to be made here too.
inline const apierror::ApiError kExpiresTooLong{
    "AuthorizationQueryParametersError",
    "X-Amz-Expires must be less than a week (in seconds) that is; 604800 seconds", 400};
inline const apierror::ApiError kExpiresNegative{
    "AuthorizationQueryParametersError", "X-Amz-Expires must be non-negative", 400};
// For a value that does not parse as a number; kExpiresNegative, with the same code and status, is
// for one that parses but lies below zero.
inline const apierror::ApiError kExpiresInvalid{
    "AuthorizationQueryParametersError", "X-Amz-Expires should be a number", 400};
inline const apierror::ApiError kBadContentSHA256{
    "InvalidArgument",
    "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-UNSIGNED-PAYLOAD-TRAILER, "
    "STREAMING-AWS4-HMAC-SHA256-PAYLOAD, STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER or a valid sha256 value.",
    400};
// An absent header is InvalidRequest, while a present but unusable value is InvalidArgument
// (kBadContentSHA256).
inline const apierror::ApiError kMissingContentSHA256{
    "InvalidRequest", "Missing required header for this request: x-amz-content-sha256", 400};
inline const apierror::ApiError kStreamingNotAllowed{
    "InvalidRequest", "Signed aws-chunked payloads need Signature Version 4 in the Authorization header.", 400};
// The one 501 in this list; the others answer 400 or 403.
inline const apierror::ApiError kUnsupportedStreaming{
    "NotImplemented", "The x-amz-content-sha256 streaming mode you specified is not implemented", 501};
// The limit is kMaxChunkSize in request.h, 16 << 20 = 16777216 payload bytes. The message leaves
// the number out, so the constant can change without it.
inline const apierror::ApiError kChunkTooLarge{"InvalidChunkSizeError",
                                               "A chunk exceeds the largest chunk size accepted.", 400};
inline const apierror::ApiError kMalformedChunk{"IncompleteBody",
                                                "The aws-chunked encoding of the body is malformed.", 400};
// Shares the code IncompleteBody with kMalformedChunk even though the body is too long, not too
// short.
inline const apierror::ApiError kPayloadTooLong{
    "IncompleteBody", "The decoded body is longer than x-amz-decoded-content-length.", 400};
inline const apierror::ApiError kMalformedTrailer{
    "MalformedTrailerError",
    "The request contained trailing data that was not well-formed or did not conform to our published schema.",
    400};
inline const apierror::ApiError kBadDecodedLength{"InvalidArgument",
                                                  "Invalid x-amz-decoded-content-length header.", 400};
inline const apierror::ApiError kMultipleChecksums{
    "InvalidRequest", "Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed.", 400};

}  // namespace kuvra::platform::s3::auth
