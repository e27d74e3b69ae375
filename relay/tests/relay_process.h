#pragma once
// Starts the real nimbra-relay on a loopback port and keeps what it writes
// to stderr, so tests can check both its behaviour and its log. Every wait
// here has a deadline; when one passes, the relay is killed and the test
// fails instead of hanging.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::relay::testing {

struct Launch {
  std::uint16_t port = 0;  // 0: a free port
  // Caps the relay's descriptors (soft and hard limit, so it cannot raise
  // them); 0 leaves the limit alone.
  rlim_t max_files = 0;
};

class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args, Launch launch = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), {NIMBRA_RELAY_BIN, "--listen", "127.0.0.1:" + std::to_string(launch.port)});
    // The suites run once with one event loop and once with several (CTest
    // sets this), so every behaviour is seen both with rooms on one loop and
    // spread over loops.
    if (const char* threads = std::getenv("NIMBRA_RELAY_TEST_THREADS"); threads && *threads)
      args.insert(args.begin() + 3, {"--threads", threads});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test process that dies must not leave its relay running.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], 2);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
      if (launch.max_files) {
        rlimit lim{launch.max_files, launch.max_files};
        setrlimit(RLIMIT_NOFILE, &lim);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      throw std::runtime_error("fork");
    }
    err_fd_ = fds[0];
    reader_ = std::thread([this] { read_log(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string now = log();
      auto nl = now.find('\n');
      if (nl != std::string::npos) {
        std::string first = now.substr(0, nl);
        const std::string prefix = "listening on 127.0.0.1:";
        if (first.rfind(prefix, 0) != 0) {
          end();
          throw std::runtime_error("unexpected first line: " + first);
        }
        port_ = static_cast<std::uint16_t>(std::stoi(first.substr(prefix.size())));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    end();
    throw std::runtime_error("relay did not report its port");
  }

  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  ~RelayProcess() { end(); }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // The log as soon as it holds `needle`, or as it is after `limit`: lines
  // reach the test through a pipe and may trail the socket traffic.
  std::string log_with(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string now = log();
      if (now.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Resident memory in KiB from /proc, -1 when unknown.
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

  // Sends a signal and waits for the exit status (nullopt on time-out or an
  // end by a signal).
  std::optional<int> stop(int sig, std::chrono::milliseconds limit) {
    if (exited_) return exit_code_;
    kill(pid_, sig);
    reap(limit);
    return exit_code_;
  }

 private:
  void read_log() {
    char buf[4096];
    while (!stop_reading_) {
      pollfd p{err_fd_, POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void reap(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void end() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      reap(std::chrono::seconds(5));
    }
    // The reader polls, so it notices this within its poll interval even
    // if something still holds the pipe open.
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    if (err_fd_ >= 0) close(err_fd_);
    err_fd_ = -1;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  std::optional<int> exit_code_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
};

}  // namespace nimbra::relay::testing
