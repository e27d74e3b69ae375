// Child processes for the desktop tests: started, talked to over pipes and
// stopped by the test itself. Every wait on a child has a deadline; a child
// that outlives it is killed, with the programs it started.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::paste::testing {

class Child {
 public:
  // `before_exec` runs in the child (dropping privileges, for one).
  explicit Child(std::vector<std::string> argv, std::function<void()> before_exec = {})
      : name_(argv.empty() ? "?" : argv[0]) {
    // A child that exits while we write to it must fail the write, not
    // kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe for " << name_ << ": " << std::strerror(errno);
      return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe for " << name_ << ": " << std::strerror(errno);
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own, so a stop also reaches what the child started
      // (xdotool from a shell, say).
      setpgid(0, 0);
      signal(SIGPIPE, SIG_DFL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (before_exec) before_exec();
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork for " << name_ << ": " << std::strerror(errno);
      close(in[1]);
      close(out[0]);
      return;
    }
    // Both the parent and the child set the group: whichever runs first,
    // it exists before anyone signals it.
    setpgid(pid_, pid_);
    in_ = in[1];
    out_ = out[0];
    fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
  }
  ~Child() {
    close_input();
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !exited_) stop();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // False when the child does not take it all before the deadline (or is gone).
  bool write_input(const std::string& data, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < data.size()) {
      if (in_ < 0) return false;
      const ssize_t n = write(in_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      const int left = ms_left(deadline);
      if (left <= 0) {
        ADD_FAILURE() << name_ << " took only " << done << " of " << data.size() << " bytes of input in "
                      << timeout.count() << " ms";
        return false;
      }
      pollfd fd{in_, POLLOUT, 0};
      poll(&fd, 1, left);
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // One line without its newline; nothing on end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Everything until the child closes its output.
  std::optional<std::string> read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    if (!eof_) return std::nullopt;
    return std::move(buffer_);
  }

  // The exit status; -1 for a child killed by a signal, or one that had not
  // ended by the deadline (it is killed then, and the test fails).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (pid_ <= 0 || exited_) return -1;
    int status = 0;
    if (!reap_within(timeout, status)) {
      ADD_FAILURE() << name_ << " (pid " << pid_ << ") had not exited after " << timeout.count()
                    << " ms; killed";
      stop();
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends the child's group: SIGTERM, then SIGKILL to what is left.
  void stop() {
    if (pid_ <= 0 || exited_) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    if (reap_within(std::chrono::seconds(2), status)) {
      kill(-pid_, SIGKILL);  // anything of the group that outlived its leader
      return;
    }
    kill(-pid_, SIGKILL);
    if (!reap_within(std::chrono::seconds(5), status))
      ADD_FAILURE() << name_ << " (pid " << pid_ << ") survived SIGKILL for 5 s";
  }

 private:
  static int ms_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
  }

  bool reap_within(std::chrono::milliseconds timeout, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        exited_ = true;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || out_ < 0) return false;
    for (;;) {
      const int left = ms_left(deadline);
      if (left <= 0) return false;
      pollfd fd{out_, POLLIN, 0};
      const int ready = poll(&fd, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      break;
    }
    char buf[65536];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::string name_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool eof_ = false;
  bool exited_ = false;
  std::string buffer_;
};

}  // namespace nimbra::paste::testing
