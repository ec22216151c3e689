#include "platform/s3/header_reader.h"

#include <limits>

#include <boost/beast/http/error.hpp>

#include "platform/s3/apierror/apierror.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {

namespace http = boost::beast::http;

HeaderReader::Status HeaderReader::Parse() {
  if (status_ != Status::kNeedMore) return status_;
  if (buf_.size() == 0) return status_;
  if (!parser_) {
    parser_.emplace();
    // A numeric limit: this Boost's comparison with an absent limit fails.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->eager(false);  // stop after the header: the body is the handler's
  }
  // The parser's own limit applies to the request line and to the fields
  // each on their own; the bound here is on the two together.
  if (header_bytes_ >= max_header_bytes_) return status_ = Status::kTooLarge;
  parser_->header_limit(static_cast<uint32_t>(max_header_bytes_ - header_bytes_));
  size_t n = parser_->put(buf_.data(), ec_);
  buf_.consume(n);
  header_bytes_ += n;
  if (ec_ == http::error::need_more) {
    ec_ = {};
    // The parser waits for the header's end; what it has not taken counts
    // against the limit too.
    if (header_bytes_ + buf_.size() > max_header_bytes_) return status_ = Status::kTooLarge;
    return status_;
  }
  // Within one call the parser holds the request line and the fields each
  // to its limit, not the two together.
  if (header_bytes_ > max_header_bytes_) return status_ = Status::kTooLarge;
  if (ec_ == http::error::header_limit) return status_ = Status::kTooLarge;
  if (ec_) return status_ = Status::kMalformed;
  return status_ = parser_->is_header_done() ? Status::kComplete : Status::kNeedMore;
}

Result<HttpRequest> HeaderReader::Request(int max_header_count, const std::string& remote) const {
  const auto& msg = parser_->get();
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  req.raw_path = req.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  req.version = msg.version();
  req.keep_alive = msg.keep_alive();
  req.remote = remote;
  int count = 0;
  for (const auto& f : msg) {
    if (++count > max_header_count) return apierror::Make(apierror::kRequestHeaderSectionTooLarge);
    std::string name(f.name_string());
    strings::AsciiLowerInPlace(name);
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  req.chunked = parser_->chunked();
  if (auto cl = parser_->content_length()) req.content_length = *cl;
  if (const auto* e = req.Header("expect")) {
    req.expect_continue = strings::EqualsIgnoreAsciiCase(*e, "100-continue");
  }
  return req;
}

void HeaderReader::Reset() {
  parser_.reset();
  header_bytes_ = 0;
  status_ = Status::kNeedMore;
  ec_ = {};
  if (buf_.size() == 0) buf_.shrink_to_fit();
}

}  // namespace kuvra::platform::s3
