// Test helpers shared by the nimbra-send suites: a child process with its
// output collected, and a server that answers every WebSocket upgrade with
// a fixed HTTP status. Every wait has a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>

extern char** environ;

namespace nimbra::tools::testing {

// A child process whose stdout and stderr are collected by threads.
class Child {
 public:
  explicit Child(std::vector<std::string> args, const std::string& stdin_path = "/dev/null") {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) pid_ = -1;
    out_reader_ = std::thread([this, fd = out_pipe[0]] { collect(fd, out_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { collect(fd, err_); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    finish_reading();
  }

  pid_t pid() const { return pid_; }

  // The exit status, or nothing when the child did not exit normally
  // within `limit` (it is killed then).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // The pipes end with the child; what it wrote last may still be in them.
        finish_reading();
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
        finish_reading();
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }

  // Stdout once it holds `lines` complete lines, or as it is after `limit`.
  std::string out_lines(std::size_t lines, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string now = out();
      if (static_cast<std::size_t>(std::count(now.begin(), now.end(), '\n')) >= lines ||
          std::chrono::steady_clock::now() >= deadline) {
        return now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // Normally the pipes reach their end as the child exits. A grandchild
  // that inherited them (Wine starts background services that way) keeps
  // them open, so reading gives up a while after the child is gone.
  void finish_reading() {
    reading_ends_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    give_up_ = true;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  void collect(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        if (give_up_ && std::chrono::steady_clock::now() >= reading_ends_at_.load()) break;
        continue;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::atomic<bool> give_up_{false};
  std::atomic<std::chrono::steady_clock::time_point> reading_ends_at_{std::chrono::steady_clock::time_point::max()};
  std::mutex mutex_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// Answers every request on a loopback port with `status` and closes, the
// way a relay refuses an upgrade it will not take; with status 0 it resets
// the connection instead of answering, with 101 it upgrades and then resets.
class UpgradeRefuser {
 public:
  explicit UpgradeRefuser(int status) : status_(status), acceptor_(io_) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  UpgradeRefuser(const UpgradeRefuser&) = delete;
  UpgradeRefuser& operator=(const UpgradeRefuser&) = delete;
  ~UpgradeRefuser() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int answered() const { return answered_; }

 private:
  struct Exchange {
    explicit Exchange(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::string request;
    std::string answer;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      if (status_ == 101) {
        upgrade_then_reset(std::move(socket));
        accept();
        return;
      }
      auto exchange = std::make_shared<Exchange>(std::move(socket));
      exchange->answer = "HTTP/1.1 " + std::to_string(status_) +
                         " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // The whole request first, so the client is not cut off mid-write.
      boost::asio::async_read_until(
          exchange->socket, boost::asio::dynamic_buffer(exchange->request), "\r\n\r\n",
          [this, exchange](boost::system::error_code read_error, std::size_t) {
            if (read_error) return;
            if (status_ == 0) {
              boost::system::error_code ignored;
              exchange->socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
              exchange->socket.close(ignored);
              ++answered_;
              return;
            }
            boost::asio::async_write(exchange->socket, boost::asio::buffer(exchange->answer),
                                     [this, exchange](boost::system::error_code write_error, std::size_t) {
                                       if (!write_error) ++answered_;
                                       boost::system::error_code ignored;
                                       exchange->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
                                     });
          });
      accept();
    });
  }

  // Completes the upgrade, then drops the connection with a reset.
  void upgrade_then_reset(boost::asio::ip::tcp::socket socket) {
    using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    auto ws = std::make_shared<WebSocket>(std::move(socket));
    ws->async_accept([this, ws](boost::system::error_code ec) {
      if (ec) return;
      auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(200));
      timer->async_wait([this, ws, timer](boost::system::error_code) {
        boost::system::error_code ignored;
        ws->next_layer().set_option(boost::asio::socket_base::linger(true, 0), ignored);
        ws->next_layer().close(ignored);
        ++answered_;
      });
    });
  }

  int status_;
  std::atomic<int> answered_{0};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A loopback port that nothing listens on (closed again at once; nothing
// else on a test machine takes it in the meantime in practice).
inline std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

}  // namespace nimbra::tools::testing
