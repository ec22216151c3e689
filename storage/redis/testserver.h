// A real redis-server for tests and benchmarks: started on a free loopback
// port in a directory of its own, stopped (and the directory removed) by
// Stop or the destructor.
//
//   redis::TestServer server;
//   if (auto err = server.Start("s3cret")) ...;
//   auto store = redis::Client::NewClientFrom(server.URL(2));
//
// Not safe for concurrent use; one process may run several servers.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "storage/redis/redis.h"

namespace kuvra::storage::redis {

class TestServer {
 public:
  TestServer() = default;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { Stop(); }

  // Starts redis-server with password (none when empty) and waits up to
  // five seconds until it answers. Fails when it does not start (is the
  // redis-server package installed?).
  kuvra::Error Start(const std::string& password = "") {
    static int n = 0;
    password_ = password;
    port_ = FreePort();
    dir_ = std::filesystem::temp_directory_path() / fmt::format("redis-test-{}-{}", ::getpid(), n++);
    std::filesystem::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      if (password.empty()) {
        ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save",
                 "", "--appendonly", "no", "--dir", dir_.c_str(), "--loglevel", "warning",
                 static_cast<char*>(nullptr));
      } else {
        ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save",
                 "", "--appendonly", "no", "--requirepass", password.c_str(), "--dir", dir_.c_str(),
                 "--loglevel", "warning", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    if (pid_ < 0) return kuvra::Error::New("cannot start redis-server: fork failed");
    for (int i = 0; i < 200; i++) {
      if (Client::NewClient(Address(), password_, 0)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Stop();
    return kuvra::Error::New("redis-server did not start (is the redis-server package installed?)");
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  int port() const { return port_; }
  const std::string& password() const { return password_; }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  // "redis://127.0.0.1:<port>?db=<db>[&password=<password>]".
  std::string URL(int db) const {
    std::string url = fmt::format("redis://{}?db={}", Address(), db);
    if (!password_.empty()) url += "&password=" + password_;
    return url;
  }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace kuvra::storage::redis
