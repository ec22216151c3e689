// S3 XML bodies: a small streaming writer for answers (with escaping) and
// the parsers for the request bodies the framework reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/result.h"
#include "platform/s3/object_layer.h"

namespace kuvra::platform::s3 {

inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Builds one XML document:
//   XmlWriter w; w.Open("Error"); w.Element("Code", "NoSuchKey"); w.Close();
//   std::string body = w.Take();
class XmlWriter {
 public:
  XmlWriter();
  // Opens an element; the first element gets the S3 namespace when ns is set.
  void Open(std::string_view name, bool ns = false);
  void Close();
  // <name>escaped text</name>; control characters as character
  // references (strings::AppendXmlEscaped).
  void Element(std::string_view name, std::string_view text);
  // Closes open elements and returns the document.
  std::string Take();

 private:
  std::string out_;
  std::vector<std::string> open_;
};

// The S3 error document.
std::string ErrorXml(std::string_view code, std::string_view message, std::string_view resource,
                     std::string_view request_id, std::string_view bucket = {},
                     std::string_view key = {});

// CreateBucketConfiguration: the LocationConstraint ("" when the body is
// empty or names none). MalformedXML on a broken document.
Result<std::string> ParseLocationConstraint(std::string_view body);

// CompleteMultipartUpload: the client's part list in document order
// (MalformedXML when broken, InvalidPartNumber on a bad number).
Result<std::vector<CompletePart>> ParseCompleteMultipartUpload(std::string_view body);

// Delete: the keys and the Quiet flag (MalformedXML when broken or when it
// names no key or more than 1000).
struct DeleteRequest {
  bool quiet = false;
  std::vector<std::string> keys;
  // Some object names a VersionId other than "null" (the current object).
  bool names_versions = false;
};
Result<DeleteRequest> ParseDeleteRequest(std::string_view body);

}  // namespace kuvra::platform::s3
