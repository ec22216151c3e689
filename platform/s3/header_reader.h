// The reading of a request header off a connection, a few bytes at a time:
// the event thread appends whatever the socket gives to the connection's
// buffer and calls Parse, which feeds the bytes to Beast's parser
// incrementally (`parser.put`) and says whether the header is complete.
// A complete header hands the buffer (holding any body bytes and pipelined
// requests that came with it) and the parser over to the handler, which
// reads the body through them.
//
// Not thread-safe: one thread at a time (the event thread, then the
// handler it hands the connection to).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "platform/s3/http_server.h"

namespace kuvra::platform::s3 {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class HeaderReader {
 public:
  enum class Status {
    kNeedMore,   // the header is not complete yet
    kComplete,   // parser() holds the header; buffer() what followed it
    kTooLarge,   // more than max_header_bytes without the header's end
    kMalformed,  // not an HTTP/1.x request header (error() says why)
  };

  explicit HeaderReader(uint32_t max_header_bytes) : max_header_bytes_(max_header_bytes) {}

  // The connection's unread bytes. The caller appends what it reads
  // (prepare/commit); Parse takes the header's bytes off the front.
  boost::beast::flat_buffer& buffer() { return buf_; }

  // Feeds the buffered bytes to the parser. Once it answered kComplete,
  // kTooLarge or kMalformed it answers the same until Reset.
  Status Parse();

  // Whether a byte of the next request has arrived (the header deadline
  // runs from then on).
  bool Started() const { return buf_.size() > 0 || header_bytes_ > 0; }

  // The parser of the current request; REQUIRES: Parse answered kComplete.
  RequestParser& parser() { return *parser_; }
  // The request the complete header describes. Fails with
  // RequestHeaderSectionTooLarge when it has more than max_header_count
  // fields. REQUIRES: Parse answered kComplete.
  Result<HttpRequest> Request(int max_header_count, const std::string& remote) const;

  // Why Parse answered kMalformed.
  const boost::system::error_code& error() const { return ec_; }

  // Drops the parser to read the next request; the buffered bytes stay.
  // REQUIRES: the current request was complete (the bytes the parser took
  // of a header under way would be lost).
  // When none are left, the buffer's memory is given back (an idle
  // connection holds none).
  void Reset();

 private:
  const uint32_t max_header_bytes_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  size_t header_bytes_ = 0;  // taken by the parser so far
  Status status_ = Status::kNeedMore;
  boost::system::error_code ec_;
};

}  // namespace kuvra::platform::s3
