/*
 * Builds S3 XML answers by appending to one string, and reads request bodies through pugixml into
 * plain values. The writer keeps a stack of open element names, from which Close and Take write
 * the end tags. The parsers share one path: Parse loads the body, the root's name is checked,
 * Child looks up elements by local name, and the texts are copied out before the local document is
 * destroyed. Whatever they refuse comes back as an API error.
 */
#include "platform/s3/xml.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/s3/apierror/apierror.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

XmlWriter::XmlWriter() { out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"; }

// The name is written unescaped, so it must already be a valid XML name; Element escapes its text
// but not its name either.
void XmlWriter::Open(std::string_view name, bool ns) {
  out_ += '<';
  out_ += name;
  if (ns) {
    out_ += " xmlns=\"";
    out_ += kS3Namespace;
    out_ += '"';
  }
  out_ += '>';
  // Stored as a copy, so the caller's view need not live until Close.
  open_.emplace_back(name);
}

void XmlWriter::Close() {
  // A surplus Close does nothing, which keeps back() off an empty vector.
  if (open_.empty()) return;
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
}

void XmlWriter::Element(std::string_view name, std::string_view text) {
  out_ += '<';
  out_ += name;
  out_ += '>';
  strings::AppendXmlEscaped(out_, text);
  out_ += "</";
  out_ += name;
  out_ += '>';
}

std::string XmlWriter::Take() {
  while (!open_.empty()) Close();
  // The declaration written by the constructor leaves with the string, so a writer serves for one
  // document.
  return std::move(out_);
}

std::string ErrorXml(std::string_view code, std::string_view message, std::string_view resource,
                     std::string_view request_id, std::string_view bucket, std::string_view key) {
  XmlWriter w;
  w.Open("Error");
  w.Element("Code", code);
  w.Element("Message", message);
  // Bucket and key are left out when empty, whereas Resource and the ids are written even then.
  if (!bucket.empty()) w.Element("BucketName", bucket);
  if (!key.empty()) w.Element("Key", key);
  w.Element("Resource", resource);
  w.Element("RequestId", request_id);
  w.Element("HostId", request_id);
  return w.Take();
}

namespace {

// Text is taken as sent: an element whose whole text is white space (a key
// " ") keeps it instead of reading as empty. White space between elements
// is still dropped.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata_single;

// load_buffer copies the body, so nodes point into doc and not into the request. Callers take just
// the error from the result and go on with their own doc.
Result<pugi::xml_document*> Parse(pugi::xml_document& doc, std::string_view body) {
  auto res = doc.load_buffer(body.data(), body.size(), kParseFlags, pugi::encoding_utf8);
  if (!res) return apierror::Make(apierror::kMalformedXML);
  return &doc;
}

// Element names compared without a namespace prefix.
bool NameIs(const pugi::xml_node& n, const char* name) {
  // Cuts at the last colon: "s3:Key" compares as "Key", while a name without a colon is compared
  // whole.
  const char* s = n.name();
  const char* colon = std::strrchr(s, ':');
  return std::strcmp(colon ? colon + 1 : s, name) == 0;
}

// The first match wins when an element is repeated. Without a match the null node's child_value()
// is "", so a missing element reads like an empty one unless the caller tests the node.
pugi::xml_node Child(const pugi::xml_node& n, const char* name) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && NameIs(c, name)) return c;
  }
  return {};
}

}  // namespace

Result<std::string> ParseLocationConstraint(std::string_view body) {
  bool blank = true;
  for (char c : body) {
    if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
  }
  // Must come before Parse, since pugixml reports a body without a root element as an error and
  // this would turn into MalformedXML.
  if (blank) return std::string();
  pugi::xml_document doc;
  KUVRA_RETURN_IF_ERROR(Parse(doc, body).err());
  auto root = doc.document_element();
  if (!NameIs(root, "CreateBucketConfiguration")) return apierror::Make(apierror::kMalformedXML);
  return std::string(Child(root, "LocationConstraint").child_value());
}

Result<std::vector<CompletePart>> ParseCompleteMultipartUpload(std::string_view body) {
  pugi::xml_document doc;
  KUVRA_RETURN_IF_ERROR(Parse(doc, body).err());
  auto root = doc.document_element();
  if (!NameIs(root, "CompleteMultipartUpload")) return apierror::Make(apierror::kMalformedXML);
  std::vector<CompletePart> parts;
  for (auto p : root.children()) {
    if (p.type() != pugi::node_element || !NameIs(p, "Part")) continue;
    std::string_view num = Child(p, "PartNumber").child_value();
    CompletePart part;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), part.part_number);
    // The whole text has to be the number: "1x" stops before its end, " 1" does not start with a
    // digit, and an overflowing number sets ec. These are malformed, while a readable 10001 gets
    // the range error below.
    if (num.empty() || ec != std::errc() || end != num.data() + num.size()) {
      return apierror::Make(apierror::kMalformedXML);
    }
    if (part.part_number < 1 || part.part_number > 10000) {
      return apierror::Make(apierror::kInvalidPartNumber);
    }
    std::string etag = Child(p, "ETag").child_value();
    // Strips one pair of quotes, so "aa" in quotes becomes aa. The size test keeps a lone quote
    // from counting as both the opening and the closing one.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
      etag = etag.substr(1, etag.size() - 2);
    }
    part.etag = std::move(etag);
    parts.push_back(std::move(part));
    // Tested after the push, so 10000 parts pass and the 10001st ends the loop.
    if (parts.size() > 10000) return apierror::Make(apierror::kMalformedXML);
  }
  if (parts.empty()) return apierror::Make(apierror::kMalformedXML);
  return parts;
}

Result<DeleteRequest> ParseDeleteRequest(std::string_view body) {
  pugi::xml_document doc;
  KUVRA_RETURN_IF_ERROR(Parse(doc, body).err());
  auto root = doc.document_element();
  if (!NameIs(root, "Delete")) return apierror::Make(apierror::kMalformedXML);
  DeleteRequest req;
  std::string_view quiet = Child(root, "Quiet").child_value();
  req.quiet = quiet == "true" || quiet == "True" || quiet == "TRUE";
  for (auto o : root.children()) {
    if (o.type() != pugi::node_element || !NameIs(o, "Object")) continue;
    auto key = Child(o, "Key");
    // A missing Key is an error, but an empty Key element passes and adds "" to the list.
    if (!key) return apierror::Make(apierror::kMalformedXML);
    req.keys.emplace_back(key.child_value());
    // One such object marks the whole request; the version text itself is not kept.
    if (auto version = Child(o, "VersionId"); version && std::string_view(version.child_value()) != "null") {
      req.names_versions = true;
    }
  }
  if (req.keys.empty() || req.keys.size() > 1000) return apierror::Make(apierror::kMalformedXML);
  return req;
}

}  // namespace kuvra::platform::s3
