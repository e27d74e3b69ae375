// A child process for the Win32 tests, talked to line by line over pipes.
// Every wait has a deadline; a child still running when its owner goes is
// killed, so a test may fail but never hang on it.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace nimbra::paste::testing {

class Child {
 public:
  // `command_line` as CreateProcessW takes it; with `token` the child runs
  // under that primary token (CreateProcessAsUserW).
  explicit Child(std::wstring command_line, HANDLE token = nullptr) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &in_, &inherit, 0) || !CreatePipe(&out_, &child_out, &inherit, 0))
      throw std::runtime_error("CreatePipe failed");
    // Our ends stay here; only the child's ends are inherited.
    SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL started =
        token ? CreateProcessAsUserW(token, nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                     &startup, &info)
              : CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &info);
    const DWORD error = GetLastError();
    CloseHandle(child_in);
    CloseHandle(child_out);
    if (!started) {
      CloseHandle(in_);
      CloseHandle(out_);
      throw std::runtime_error("starting the child failed, error " + std::to_string(error));
    }
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    CloseHandle(info.hThread);
    reader_ = std::thread([this] { read_loop(); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_input();
    if (!wait_exit(std::chrono::seconds(5))) stop();
    // The child is gone, so its end of the pipe is closed and the reader ends.
    reader_.join();
    CloseHandle(out_);
    CloseHandle(process_);
  }

  DWORD pid() const { return pid_; }
  HANDLE process() const { return process_; }

  void write_input(const std::string& text) {
    DWORD written = 0;
    if (in_) WriteFile(in_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  void close_input() {
    if (in_) CloseHandle(in_);
    in_ = nullptr;
  }

  // The next line without its end, or nothing at the deadline or the end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    const bool ready = changed_.wait_for(lock, limit, [&] { return buffer_.find('\n') != std::string::npos || ended_; });
    const auto end = buffer_.find('\n');
    if (!ready || end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // The exit status, or nothing when it is still running at the deadline.
  std::optional<DWORD> wait_exit(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }
  void stop() {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
  }

 private:
  void read_loop() {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(out_, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      std::lock_guard lock(mutex_);
      buffer_.append(chunk, got);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  HANDLE in_ = nullptr;
  HANDLE out_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace nimbra::paste::testing
