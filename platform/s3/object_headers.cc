// Object headers: the metadata map stored from a request's headers, and the
// headers a GET or HEAD answers from an object's record.
#include "platform/s3/api_internal.h"

#include "platform/s3/apierror/apierror.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

namespace api_internal {

namespace {

// Standard headers kept in the metadata map under their lower-case names.
constexpr std::string_view kStoredHeaders[] = {"cache-control", "content-disposition",
                                               "content-encoding", "content-language", "expires"};
// Their answer spelling.
constexpr std::string_view kStoredHeaderNames[] = {"Cache-Control", "Content-Disposition",
                                                   "Content-Encoding", "Content-Language",
                                                   "Expires"};

}  // namespace

// The metadata map of a PUT, copy with REPLACE or multipart creation.
Result<Metadata> MetadataFromHeaders(const HttpRequest& http) {
  Metadata md;
  size_t user_bytes = 0;
  for (const auto& [name, value] : http.headers) {
    if (name.starts_with("x-amz-meta-")) {
      user_bytes += name.size() - 11 + value.size();
      auto& slot = md[name];
      slot = slot.empty() ? value : slot + "," + value;
    }
  }
  if (user_bytes > kMaxUserMetadata) return apierror::Make(apierror::kMetadataTooLarge);
  if (const auto* ct = http.Header("content-type")) md["content-type"] = *ct;
  for (auto h : kStoredHeaders) {
    const auto* v = http.Header(h);
    if (!v) continue;
    if (h == "content-encoding") {
      // aws-chunked is the transfer's framing, not the object's coding.
      std::string kept;
      size_t pos = 0;
      while (pos <= v->size()) {
        size_t comma = v->find(',', pos);
        if (comma == std::string::npos) comma = v->size();
        std::string part(strings::TrimIf(std::string_view(*v).substr(pos, comma - pos), IsBlank));
        if (!part.empty() && strings::AsciiLower(part) != "aws-chunked") {
          kept += kept.empty() ? part : "," + part;
        }
        pos = comma + 1;
      }
      if (!kept.empty()) md[std::string(h)] = kept;
      continue;
    }
    md[std::string(h)] = *v;
  }
  return md;
}

// The object's headers for GET and HEAD.
HeaderList ObjectHeaders(const ObjectInfo& info, const Target& t) {
  HeaderList h;
  std::string ct = info.content_type;
  if (ct.empty()) {
    auto it = info.user_defined.find("content-type");
    ct = it != info.user_defined.end() ? it->second : "binary/octet-stream";
  }
  h.emplace_back("Content-Type", ct);
  h.emplace_back("ETag", Quote(info.etag));
  h.emplace_back("Last-Modified", Rfc1123(info.mod_time));
  h.emplace_back("Accept-Ranges", "bytes");
  for (size_t i = 0; i < std::size(kStoredHeaders); ++i) {
    auto it = info.user_defined.find(std::string(kStoredHeaders[i]));
    if (it != info.user_defined.end()) h.emplace_back(kStoredHeaderNames[i], it->second);
  }
  if (!info.content_encoding.empty()) {
    bool have = false;
    for (auto& [k, v] : h) have |= k == "Content-Encoding";
    if (!have) h.emplace_back("Content-Encoding", info.content_encoding);
  }
  for (const auto& [k, v] : info.user_defined) {
    // A stored key that is no valid header name is left out where headers
    // are written.
    if (k.starts_with("x-amz-meta-")) h.emplace_back(k, v);
  }
  // response-* overrides of a signed request.
  static constexpr std::pair<std::string_view, std::string_view> kOverrides[] = {
      {"response-content-type", "Content-Type"},
      {"response-content-language", "Content-Language"},
      {"response-expires", "Expires"},
      {"response-cache-control", "Cache-Control"},
      {"response-content-disposition", "Content-Disposition"},
      {"response-content-encoding", "Content-Encoding"}};
  for (auto [q, name] : kOverrides) {
    const auto* v = t.Query(q);
    if (!v) continue;
    bool replaced = false;
    for (auto& [k, val] : h) {
      if (k == name) {
        val = *v;
        replaced = true;
      }
    }
    if (!replaced) h.emplace_back(std::string(name), *v);
  }
  return h;
}

}  // namespace api_internal

}  // namespace kuvra::platform::s3
