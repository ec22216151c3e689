// libFuzzer target over the request parsing of the S3 framework: the HTTP
// request parser (header and chunked or sized body), the path-style target
// and query, the Range header and the XML request bodies. Any input must
// give a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/s3/request_target.h"
#include "platform/s3/xml.h"

namespace http = boost::beast::http;
namespace s3 = kuvra::platform::s3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (!ec && parser.is_header_done()) {
    auto& msg = parser.get();
    std::string target(msg.target());
    auto q = target.find('?');
    auto t = s3::ParseTarget(target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1));
    if (auto it = msg.find(http::field::range); it != msg.end()) {
      s3::ByteRange r;
      std::string range(it->value());
      s3::ParseRange(range, 12345, &r);
      s3::ParseRange(range, 0, &r);
    }
    std::string body;
    char buf[97];
    std::string_view rest = input.substr(used);
    while (!parser.is_done() && !rest.empty()) {
      parser.get().body().data = buf;
      parser.get().body().size = sizeof buf;
      size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      body.append(buf, sizeof buf - parser.get().body().size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec || (n == 0 && parser.get().body().size == sizeof buf)) break;
      rest.remove_prefix(n);
    }
    (void)s3::ParseCompleteMultipartUpload(body);
    (void)s3::ParseDeleteRequest(body);
    (void)s3::ParseLocationConstraint(body);
    (void)s3::Base64UrlDecode(body);
  }
  return 0;
}
