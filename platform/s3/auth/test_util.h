// Shared pieces of the authentication tests: fixture loading and readers.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/io/io.h"
#include "platform/s3/apierror/apierror.h"
#include "platform/s3/auth/request.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3::auth::testing {

// Lower-case hex MD5 of data, straight from OpenSSL.
inline std::string Md5Hex(std::string_view data) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return strings::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// One request of a fixture file, owning what a RequestView borrows.
struct FixtureRequest {
  std::string name, method, path, query, vhost_bucket, expect, md5;
  std::vector<Header> headers;
  std::string body;
  int64_t now = 0, expires = 0;

  RequestView View() const {
    RequestView v;
    v.method = method;
    v.raw_path = path;
    v.raw_query = query;
    v.headers = headers;
    v.vhost_bucket = vhost_bucket;
    return v;
  }
  std::chrono::system_clock::time_point Now(int64_t offset_seconds = 0) const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now + offset_seconds));
  }
};

struct Fixture {
  Credentials creds;
  std::vector<FixtureRequest> cases;
};

inline std::string FromHex(const std::string& hex) { return strings::HexDecode(hex).value(); }

inline Fixture LoadFixture(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str());
  Fixture f;
  f.creds = {j["access_key"], j["secret_key"]};
  for (const auto& c : j["cases"]) {
    FixtureRequest r;
    r.name = c["name"];
    r.method = c["method"];
    r.path = c["path"];
    r.query = c["query"];
    r.expect = c.value("expect", "");
    r.md5 = c.value("md5", "");
    r.vhost_bucket = c.value("vhost_bucket", "");
    r.now = c["now"];
    r.expires = c.value("expires", 0);
    for (const auto& h : c["headers"]) r.headers.emplace_back(h[0], h[1]);
    r.body = FromHex(c["body_hex"]);
    f.cases.push_back(std::move(r));
  }
  return f;
}

// The S3 code an error carries ("" for none, "?" for an error without one).
inline std::string Code(const Error& err) {
  if (!err) return "";
  const auto* api = apierror::Of(err);
  if (api) return api->code;
  std::string out = "?";
  return out.append(err.Message());
}

// Hands out its bytes in pieces of at most step bytes, then ends with end.
class PieceReader final : public io::Reader {
 public:
  PieceReader(std::string data, size_t step, Error end = io::ErrEOF)
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    if (pos_ == data_.size()) return {0, end_};
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t step_;
  Error end_;
  size_t pos_ = 0;
};

// Reads r to its end in reads of buf_size bytes: what was delivered and the
// error that ended it (empty at ErrEOF).
struct Drained {
  std::string data;
  Error err;
};
inline Drained Drain(io::Reader& r, size_t buf_size) {
  Drained out;
  std::vector<uint8_t> buf(buf_size);
  for (int reads = 0; reads < 10'000'000; ++reads) {
    auto res = r.Read(buf);
    out.data.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) {
      if (!res.err.Is(io::ErrEOF)) out.err = res.err;
      return out;
    }
  }
  out.err = Error::New("reader never ended");
  return out;
}

}  // namespace kuvra::platform::s3::auth::testing
