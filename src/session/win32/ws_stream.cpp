// The relay connection on Windows: WinHTTP's WebSocket client in
// asynchronous mode, so TLS is Schannel with the system trust store and
// host-name check, and the system's proxy settings apply.
//
// WinHTTP reports completions on its own threads through one status
// callback. The callback only records the result and posts the waiting
// coroutine's resumption to that coroutine's executor: no coroutine ever
// runs on a WinHTTP thread, and no WinHTTP call is made with the lock held
// (WinHTTP may call back synchronously from inside any call).
//
// Pings and pongs: WinHTTP answers the relay's pings itself and shows the
// application neither pings nor pongs, so `set_on_control` never fires
// here. The session does not need it: its heartbeat is its own "ping"
// envelope every `ping_every`, which the relay answers with a "pong" text,
// and that text is the traffic the dead-relay limit watches.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/win32/wide.h"
#include "session/envelope.h"
#include "session/ws_stream.h"

// After Asio, which wants winsock2.h in before windows.h.
#include <windows.h>
#include <winhttp.h>

namespace nimbra::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view TimedOut = "connect timed out";
constexpr std::string_view CaFileUnsupported =
    "--ca is not supported on Windows: trust the CA in the Windows certificate store";
constexpr DWORD ReceiveChunk = 64 * 1024;


// The system's message for a WinHTTP or Win32 error, with its number (the
// message may be localized; the number is what a search finds).
std::string describe(DWORD error) {
  wchar_t* text = nullptr;
  const bool winhttp = error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (winhttp ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  const DWORD length = FormatMessageW(flags, winhttp ? GetModuleHandleW(L"winhttp.dll") : nullptr, error, 0,
                                      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    std::wstring_view view(text, length);
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' ||
                             view.back() == L'.')) {
      view.remove_suffix(1);
    }
    message = core::win32::from_wide_lenient(view);
  }
  if (text != nullptr) LocalFree(text);
  const std::string number = (winhttp ? "WinHTTP error " : "error ") + std::to_string(error);
  return message.empty() ? number : message + " (" + number + ")";
}

WsError::Class class_of(DWORD error) {
  switch (error) {
    // WinHTTP reports a refused connect as CANNOT_CONNECT (Wine's too; on
    // Windows it also covers an unreachable host). A reset comes as
    // CONNECTION_ERROR from Windows and as the socket's own error from Wine.
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      return WsError::Class::Refused;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return WsError::Class::Reset;
    case ERROR_WINHTTP_TIMEOUT:
      return WsError::Class::TimedOut;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      return WsError::Class::Tls;
    default:
      return WsError::Class::Other;
  }
}

WsError error_of(DWORD error) { return WsError{class_of(error), 0, describe(error)}; }

// One asynchronous WinHTTP operation's result.
struct Outcome {
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

// Where one kind of operation's completion meets the coroutine awaiting
// it. `armed` is set before the operation starts; only the first completion
// of an armed slot counts, so an operation given up (time-out, abort) cannot
// leak its late result into the next one.
struct Slot {
  bool armed = false;
  std::optional<Outcome> result;  // arrived before anyone waited
  asio::any_completion_handler<void(Outcome)> handler;
  asio::any_io_executor executor;  // where the handler runs
};

// What the WinHTTP callback may touch. It is the context value of the
// request and WebSocket handles, so it lives until WinHTTP has announced
// the closing of both (WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING is the last
// callback a handle gets): `self` holds it meanwhile.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~Core() { close_all(); }

  Slot connect_slot, read_slot, write_slot, close_slot;
  std::string read_buffer = std::string(ReceiveChunk, '\0');
  std::string write_buffer;
  std::atomic<bool> aborted{false};
  std::atomic<bool> timed_out{false};

  DWORD_PTR context() { return reinterpret_cast<DWORD_PTR>(this); }

  // Counts a handle that carries our context; its HANDLE_CLOSING releases it.
  void adopt(HINTERNET handle, HINTERNET Core::*member) {
    std::lock_guard lock(mutex_);
    this->*member = handle;
    if (open_contexts_++ == 0) self_ = shared_from_this();
  }
  void set_plain(HINTERNET handle, HINTERNET Core::*member) {
    std::lock_guard lock(mutex_);
    this->*member = handle;
  }
  HINTERNET get(HINTERNET Core::*member) {
    std::lock_guard lock(mutex_);
    return this->*member;
  }
  // Closes one handle; safe against a concurrent close of the same one.
  void close(HINTERNET Core::*member) {
    HINTERNET handle;
    {
      std::lock_guard lock(mutex_);
      handle = std::exchange(this->*member, nullptr);
    }
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
  void close_all() {
    close(&Core::socket);
    close(&Core::request);
    close(&Core::connection);
    close(&Core::session);
  }

  void arm(Slot& slot) {
    std::lock_guard lock(mutex_);
    slot.armed = true;
    slot.result.reset();
  }
  void disarm(Slot& slot) {
    std::lock_guard lock(mutex_);
    slot.armed = false;
    slot.result.reset();
  }
  bool armed(Slot& slot) {
    std::lock_guard lock(mutex_);
    return slot.armed;
  }

  // From any thread: hands `outcome` to the slot's waiter, on its executor.
  void deliver(Slot& slot, Outcome outcome) {
    std::unique_lock lock(mutex_);
    if (!slot.armed) return;
    slot.armed = false;
    if (!slot.handler) {
      slot.result = outcome;
      return;
    }
    auto handler = std::move(slot.handler);
    auto executor = std::move(slot.executor);
    lock.unlock();
    asio::post(executor, [handler = std::move(handler), outcome]() mutable { std::move(handler)(outcome); });
  }

  asio::awaitable<Outcome> wait(Slot& slot) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [this, &slot](auto handler) {
          auto executor = asio::get_associated_executor(handler, executor_);
          std::unique_lock lock(mutex_);
          if (slot.result) {
            const Outcome outcome = *slot.result;
            slot.result.reset();
            lock.unlock();
            asio::post(executor, [handler = std::move(handler), outcome]() mutable { std::move(handler)(outcome); });
            return;
          }
          slot.executor = executor;
          // Boost 1.81's move assignment of any_completion_handler recurses
          // into itself until the stack overflows; swap instead.
          asio::any_completion_handler<void(Outcome)> erased(std::move(handler));
          slot.handler.swap(erased);
        },
        asio::use_awaitable);
  }

  // The WinHTTP status callback, on a WinHTTP thread. Returns the last
  // reference to this object when the last of our handles has closed, for
  // the caller to drop after it is done with `this`.
  std::shared_ptr<Core> on_status(HINTERNET handle, DWORD status, void* info, DWORD length) {
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        deliver(connect_slot, {});
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
        Outcome outcome;
        if (info != nullptr && length >= sizeof(WINHTTP_WEB_SOCKET_STATUS)) {
          const auto* ws = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
          outcome.bytes = ws->dwBytesTransferred;
          outcome.type = ws->eBufferType;
        }
        deliver(read_slot, outcome);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        deliver(write_slot, {});
        break;
      case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
        deliver(close_slot, {});
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        if (info == nullptr) break;
        const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        Outcome outcome;
        outcome.error = result->dwError != ERROR_SUCCESS ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        if (handle != get(&Core::socket) || length < sizeof(WINHTTP_WEB_SOCKET_ASYNC_RESULT)) {
          deliver(connect_slot, outcome);
          break;
        }
        switch (static_cast<const WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info)->Operation) {
          case WINHTTP_WEB_SOCKET_RECEIVE_OPERATION: deliver(read_slot, outcome); break;
          case WINHTTP_WEB_SOCKET_SEND_OPERATION: deliver(write_slot, outcome); break;
          case WINHTTP_WEB_SOCKET_CLOSE_OPERATION: deliver(close_slot, outcome); break;
          case WINHTTP_WEB_SOCKET_SHUTDOWN_OPERATION: break;
        }
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
        std::lock_guard lock(mutex_);
        if (open_contexts_ > 0 && --open_contexts_ == 0) return std::move(self_);
        break;
      }
      default:
        break;
    }
    return nullptr;
  }

  // Ends every pending operation with an error and drops the connection.
  void abort() {
    aborted = true;
    for (Slot* slot : {&connect_slot, &read_slot, &write_slot, &close_slot}) {
      deliver(*slot, Outcome{ERROR_WINHTTP_OPERATION_CANCELLED});
    }
    close(&Core::socket);
    close(&Core::request);
  }

  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  HINTERNET socket = nullptr;

 private:
  asio::any_io_executor executor_;
  std::mutex mutex_;
  int open_contexts_ = 0;
  std::shared_ptr<Core> self_;
};

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;  // the session and connection handles carry none
  std::shared_ptr<Core> last = reinterpret_cast<Core*>(context)->on_status(handle, status, info, length);
  // `last`, if set, destroys the core here, after its callback has returned.
}

class WinHttpStream final : public WsStream {
 public:
  explicit WinHttpStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~WinHttpStream() override { core_->close_all(); }

  asio::awaitable<WsFrame> read() override {
    WsFrame frame;
    std::string message;
    for (;;) {
      const HINTERNET socket = core_->get(&Core::socket);
      if (core_->aborted || socket == nullptr) co_return failed(ERROR_WINHTTP_OPERATION_CANCELLED);
      core_->arm(core_->read_slot);
      const DWORD started = WinHttpWebSocketReceive(socket, core_->read_buffer.data(), ReceiveChunk, nullptr, nullptr);
      if (started != ERROR_SUCCESS) {
        core_->disarm(core_->read_slot);
        co_return failed(started);
      }
      const Outcome outcome = co_await core_->wait(core_->read_slot);
      if (outcome.error != ERROR_SUCCESS) co_return failed(outcome.error);
      if (outcome.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        frame.kind = WsFrame::Kind::Close;
        USHORT code = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        std::array<char, WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH> reason{};
        DWORD reason_length = 0;
        if (WinHttpWebSocketQueryCloseStatus(socket, &code, reason.data(), static_cast<DWORD>(reason.size()),
                                             &reason_length) == ERROR_SUCCESS) {
          frame.close_code = code;
        }
        // Answer the relay's close frame, as Beast does on its own, so the
        // relay need not wait for a reply that never comes. Nobody waits
        // for the completion (the close slot is not armed).
        WinHttpWebSocketClose(socket, WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS, nullptr, 0);
        co_return frame;
      }
      if (message.size() + outcome.bytes > MaxFrameBytes) {
        // As with Beast: a message beyond the limit fails the connection.
        core_->abort();
        frame.kind = WsFrame::Kind::Error;
        frame.error = WsError{WsError::Class::Other, 0, "message larger than " + std::to_string(MaxFrameBytes) +
                                                            " bytes"};
        co_return frame;
      }
      message.append(core_->read_buffer.data(), outcome.bytes);
      if (outcome.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
          outcome.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
        frame.kind = outcome.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ? WsFrame::Kind::Text
                                                                                 : WsFrame::Kind::Binary;
        frame.text = std::move(message);
        co_return frame;
      }
    }
  }

  // WinHTTP does not surface pings or pongs (see the top of this file).
  void set_on_control(std::function<void()>) override {}

  asio::awaitable<bool> write_text(std::string_view text) override {
    const HINTERNET socket = core_->get(&Core::socket);
    if (core_->aborted || socket == nullptr) co_return false;
    // WinHTTP reads the buffer until the write completes, which may be after
    // the caller's string is gone.
    core_->write_buffer.assign(text);
    core_->arm(core_->write_slot);
    const DWORD started = WinHttpWebSocketSend(socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                               core_->write_buffer.data(),
                                               static_cast<DWORD>(core_->write_buffer.size()));
    if (started != ERROR_SUCCESS) {
      core_->disarm(core_->write_slot);
      co_return false;
    }
    const Outcome outcome = co_await core_->wait(core_->write_slot);
    co_return outcome.error == ERROR_SUCCESS;
  }

  asio::awaitable<void> close() override {
    const HINTERNET socket = core_->get(&Core::socket);
    if (core_->aborted || socket == nullptr) co_return;
    core_->arm(core_->close_slot);
    // 1005 puts no status code in the frame: an empty close frame.
    if (WinHttpWebSocketClose(socket, WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS, nullptr, 0) != ERROR_SUCCESS) {
      core_->disarm(core_->close_slot);
      co_return;
    }
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(CloseWait);
    limit.async_wait([core = core_](const boost::system::error_code& ec) {
      if (!ec) core->deliver(core->close_slot, Outcome{ERROR_WINHTTP_TIMEOUT});
    });
    co_await core_->wait(core_->close_slot);
    limit.cancel();
  }

  void abort() override { core_->abort(); }

 private:
  WsFrame failed(DWORD error) {
    WsFrame frame;
    frame.kind = WsFrame::Kind::Error;
    frame.error = error_of(error);
    return frame;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

asio::awaitable<WsConnectResult> connect_websocket(std::string url, std::string extra_ca_file,
                                                   std::chrono::steady_clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  const std::optional<RelayEndpoint> endpoint = parse_relay_url(url);
  if (!endpoint) co_return WsConnectResult{nullptr, {WsError::Class::Other, 0, "unsupported relay url"}};
  // Schannel has no way to add one CA for one connection; ignoring the
  // file would trust less than the user asked for without saying so.
  if (!extra_ca_file.empty()) co_return WsConnectResult{nullptr, {WsError::Class::Other, 0, std::string(CaFileUnsupported)}};
  const auto port = static_cast<INTERNET_PORT>(std::stoul(endpoint->port));

  auto core = std::make_shared<Core>(executor);
  const auto failed = [&](WsError error) {
    core->abort();
    core->close_all();
    if (core->timed_out) error = WsError{WsError::Class::TimedOut, 0, std::string(TimedOut)};
    return WsConnectResult{nullptr, std::move(error)};
  };
  const auto failed_now = [&] { return failed(error_of(GetLastError())); };

  // No user agent: WinHTTP then sends no User-Agent header, like the Beast
  // client. The automatic proxy setting (Windows 8.1 and later) follows the
  // system's, script and auto-detection included.
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (session == nullptr) {
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                          WINHTTP_FLAG_ASYNC);
  }
  if (session == nullptr) co_return failed_now();
  core->set_plain(session, &Core::session);
  if (WinHttpSetStatusCallback(session, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    co_return failed_now();
  }
  // WinHTTP's own time-outs off: the caller's limit bounds the connect, the
  // session's heartbeat and write deadline the connection after it.
  WinHttpSetTimeouts(session, 0, 0, 0, 0);

  const HINTERNET connection = WinHttpConnect(session, core::win32::to_wide(endpoint->host).c_str(), port, 0);
  if (connection == nullptr) co_return failed_now();
  core->set_plain(connection, &Core::connection);

  // The target is already percent-encoded; WinHTTP must send it as it is.
  const DWORD request_flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                              (endpoint->secure ? WINHTTP_FLAG_SECURE : 0);
  const HINTERNET request = WinHttpOpenRequest(connection, L"GET", core::win32::to_wide(endpoint->target).c_str(), nullptr,
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, request_flags);
  if (request == nullptr) co_return failed_now();
  DWORD_PTR context = core->context();
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    WinHttpCloseHandle(request);
    co_return failed_now();
  }
  core->adopt(request, &Core::request);
  // Only what the upgrade needs: no redirects followed, no cookies, no
  // authentication, and so never any credentials sent.
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0) ||
      !WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
    co_return failed_now();
  }
  DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);

  // Bounds the attempt as a whole, as the Beast client does: closing the
  // request ends whatever step it is in.
  asio::steady_timer watchdog(executor);
  if (limit != NoConnectLimit) {
    watchdog.expires_after(limit);
    watchdog.async_wait([core](const boost::system::error_code& ec) {
      if (ec) return;
      core->timed_out = true;
      core->deliver(core->connect_slot, Outcome{ERROR_WINHTTP_TIMEOUT});
      core->close(&Core::request);
    });
  }
  struct Disarm {
    asio::steady_timer& timer;
    ~Disarm() { timer.cancel(); }
  } disarm{watchdog};

  core->arm(core->connect_slot);
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
    core->disarm(core->connect_slot);
    co_return failed_now();
  }
  if (const Outcome sent = co_await core->wait(core->connect_slot); sent.error != ERROR_SUCCESS) {
    co_return failed(error_of(sent.error));
  }
  core->arm(core->connect_slot);
  if (core->timed_out || !WinHttpReceiveResponse(request, nullptr)) {
    core->disarm(core->connect_slot);
    co_return core->timed_out ? failed({}) : failed_now();
  }
  if (const Outcome answered = co_await core->wait(core->connect_slot); answered.error != ERROR_SUCCESS) {
    co_return failed(error_of(answered.error));
  }
  if (core->timed_out) co_return failed({});

  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    co_return failed_now();
  }
  if (status != HTTP_STATUS_SWITCH_PROTOCOLS) {
    co_return failed(WsError{WsError::Class::HttpStatus, static_cast<int>(status),
                             "upgrade declined with status " + std::to_string(status)});
  }
  const HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request, context);
  if (socket == nullptr) co_return failed_now();
  core->adopt(socket, &Core::socket);
  core->close(&Core::request);
  if (core->timed_out) co_return failed({});

  // Messages are taken in chunks and joined; the limit is checked as they
  // grow (see read()).
  co_return WsConnectResult{std::make_shared<WinHttpStream>(std::move(core)), {}};
}

}  // namespace nimbra::session
