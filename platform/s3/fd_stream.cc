/*
 * Gives socket reads and writes an inactivity limit by trying each call without blocking and
 * polling only when it would block. The read and write loops alternate between the system call and
 * Wait, which either says to try again or fails with the reason. Only reads can be ended by the
 * wake descriptor; a write under way is left to finish or time out. The two write-everything
 * helpers repeat partial writes until nothing is left.
 */
#include "platform/s3/fd_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace kuvra::platform::s3 {

FdStream::FdStream(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Only shuts the socket down and leaves closing to the destructor. Closing here could let the
// descriptor number be reused while another thread still polls it.
void FdStream::Abort() { ::shutdown(fd_, SHUT_RDWR); }

bool FdStream::Wait(short events, std::chrono::milliseconds timeout, bool wakeable,
                    boost::system::error_code& ec) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  nfds_t nfds = (wakeable && wake_fd_ >= 0) ? 2 : 1;
  // The deadline is fixed once, so interrupted polls do not restart the time-out: with 60000 ms
  // and a signal after 20000, the next poll waits about 40000.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int rc = ::poll(fds, nfds, static_cast<int>(left.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return false;
    }
    if (rc == 0) {
      timed_out_ = true;
      ec = boost::asio::error::timed_out;
      return false;
    }
    // Socket readiness beats the wake-up: if both are signalled, the data already there is still
    // read.
    if (nfds == 2 && (fds[1].revents & POLLIN) && !(fds[0].revents & events)) {
      ec = boost::asio::error::operation_aborted;
      return false;
    }
    return true;  // ready, or an error/hang-up the next call reports
  }
}

size_t FdStream::ReadSome(void* data, size_t n, boost::system::error_code& ec) {
  // The one-shot time-out is used up on entry, even if the first recv succeeds without waiting.
  // Zero means none was set.
  auto timeout = next_read_timeout_.count() > 0 ? next_read_timeout_ : read_timeout_;
  next_read_timeout_ = std::chrono::milliseconds(0);
  for (;;) {
    ssize_t r = ::recv(fd_, data, n, MSG_DONTWAIT);
    if (r > 0) {
      ec = {};
      return static_cast<size_t>(r);
    }
    if (r == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (!Wait(POLLIN, timeout, wakeable_, ec)) return 0;
  }
}

size_t FdStream::WriteSome(const void* data, size_t n, boost::system::error_code& ec) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t r = ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      ec = {};
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (!Wait(POLLOUT, write_timeout_, false, ec)) return 0;
  }
}

bool FdStream::WriteAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    boost::system::error_code ec;
    size_t w = WriteSome(p, n, ec);
    if (ec) return false;
    p += w;
    n -= w;
  }
  return true;
}

bool FdStream::WriteAll2(const void* a, size_t an, const void* b, size_t bn) {
  // Sends both buffers together until the first is out. With an = 100 and bn = 1000, a send of 300
  // finishes a, moves b on by 200 and leaves 800 to WriteAll. A send of 40 leaves 60 of a, and the
  // next call offers both again.
  while (an > 0) {
    iovec iov[2] = {{const_cast<void*>(a), an}, {const_cast<void*>(b), bn}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t r = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      boost::system::error_code ec;
      if (!Wait(POLLOUT, write_timeout_, false, ec)) return false;
      continue;
    }
    size_t w = static_cast<size_t>(r);
    if (w >= an) {
      w -= an;
      an = 0;
      b = static_cast<const char*>(b) + w;
      bn -= w;
    } else {
      a = static_cast<const char*>(a) + w;
      an -= w;
    }
  }
  return WriteAll(b, bn);
}

}  // namespace kuvra::platform::s3
