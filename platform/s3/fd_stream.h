// A blocking TCP stream over a socket descriptor with per-call inactivity
// time-outs, shaped as a synchronous read/write stream for Boost.Beast.
//
// Every read_some/write_some waits at most the current time-out for the
// socket to become ready (poll), so a silent peer can never hold a task
// forever. A wake descriptor (an eventfd shared by the server) ends waits at
// once while wake-ups are enabled, which is how idle keep-alive connections
// leave at shutdown.
//
// Not thread-safe, except Abort, which any thread may call.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace kuvra::platform::s3 {

class FdStream {
 public:
  // Takes ownership of fd. wake_fd (or -1) is borrowed.
  FdStream(int fd, int wake_fd);
  ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  int fd() const { return fd_; }

  // Time-out of each wait for readiness.
  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  void set_write_timeout(std::chrono::milliseconds t) { write_timeout_ = t; }
  // Time-out of the next read wait only (the idle keep-alive wait).
  void set_next_read_timeout(std::chrono::milliseconds t) { next_read_timeout_ = t; }
  // Whether a signalled wake descriptor ends read waits.
  void set_wakeable(bool w) { wakeable_ = w; }

  // Shuts the socket down in both directions: pending and later calls fail.
  void Abort();
  // Whether the last failure was a time-out.
  bool timed_out() const { return timed_out_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return ReadSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) return WriteSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes all of data; false on failure or time-out.
  bool WriteAll(const void* data, size_t n);
  // Writes two buffers with one call where possible; false on failure.
  bool WriteAll2(const void* a, size_t an, const void* b, size_t bn);

  size_t ReadSome(void* data, size_t n, boost::system::error_code& ec);
  size_t WriteSome(const void* data, size_t n, boost::system::error_code& ec);

 private:
  // Waits for events; false on time-out, wake or error (ec set).
  bool Wait(short events, std::chrono::milliseconds timeout, bool wakeable,
            boost::system::error_code& ec);

  int fd_;
  int wake_fd_;
  std::chrono::milliseconds read_timeout_{60000};
  std::chrono::milliseconds write_timeout_{60000};
  std::chrono::milliseconds next_read_timeout_{0};
  bool wakeable_ = false;
  bool timed_out_ = false;
};

}  // namespace kuvra::platform::s3
