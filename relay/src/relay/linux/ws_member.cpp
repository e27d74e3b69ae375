#include "relay/linux/ws_member.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/post.hpp>

namespace nimbra::relay {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace {

// One read of this size takes what a busy member sends between two turns
// of the loop; the buffer is shared by all members of the loop.
constexpr std::size_t ScratchBytes = 64 * 1024;
// Reads per turn before other members get theirs.
constexpr int MaxReadRounds = 16;
// Frames per gather write (two pieces each: header and payload).
constexpr std::size_t MaxGatherFrames = 32;
// Ready members handled per wake-up.
constexpr int MaxEvents = 256;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int make_epoll() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  return fd;
}

const std::shared_ptr<const std::string>& ping_frame() {
  static const auto frame = std::make_shared<const std::string>(make_frame(Opcode::Ping, ""));
  return frame;
}

}  // namespace

MemberLoop::MemberLoop(net::io_context& io, LogSink log)
    : io_(io), log_(std::move(log)), epoll_fd_(make_epoll()), ready_(io, epoll_fd_), scratch_(ScratchBytes) {
  gather_.reserve(2 * MaxGatherFrames);
  wait();
}

MemberLoop::~MemberLoop() {
  // The members still listed hold their sockets; they go with the map.
  watched_.clear();
}

bool MemberLoop::watch(const std::shared_ptr<WsMember>& member) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = next_key_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, member->fd_, &ev) != 0) return false;
  member->key_ = next_key_++;
  watched_.emplace(member->key_, member);
  return true;
}

void MemberLoop::want_write(WsMember& member, bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
  ev.data.u64 = member.key_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, member.fd_, &ev);
}

// Closing the socket takes it out of the set; a key no longer listed is
// skipped should its event already have been fetched.
void MemberLoop::unwatch(WsMember& member) { watched_.erase(member.key_); }

void MemberLoop::wait() {
  if (waiting_) return;
  waiting_ = true;
  ready_.async_wait(net::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
    waiting_ = false;
    if (ec) return;
    poll();
  });
}

void MemberLoop::poll() {
  epoll_event events[MaxEvents];
  int n = epoll_wait(epoll_fd_, events, MaxEvents, 0);
  for (int i = 0; i < n; ++i) {
    auto it = watched_.find(events[i].data.u64);
    if (it == watched_.end()) continue;
    std::shared_ptr<WsMember> m = it->second;
    if (events[i].events & EPOLLOUT) m->on_writable();
    if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) m->on_readable();
  }
  // Everything read in this round is answered now: the frames one member
  // gets from many senders leave in one write.
  flush();
  wait();
}

void MemberLoop::mark_dirty(std::shared_ptr<WsMember> member) {
  dirty_.push_back(std::move(member));
  if (flush_posted_) return;
  flush_posted_ = true;
  net::post(io_, [this] {
    flush_posted_ = false;
    flush();
  });
}

void MemberLoop::flush() {
  while (!dirty_.empty()) {
    flushing_.swap(dirty_);
    for (auto& m : flushing_) {
      m->dirty_ = false;
      m->write_out();
    }
    flushing_.clear();
  }
}

WsMember::WsMember(int fd, MemberLoop& loop, std::size_t max_message, std::chrono::milliseconds teardown_wait)
    : fd_(fd), loop_(loop), reader_(max_message), teardown_wait_(teardown_wait) {}

WsMember::~WsMember() {
  if (fd_ >= 0) ::close(fd_);
}

void WsMember::start(Hub& hub, std::string early) {
  hub_ = &hub;
  auto self = shared_from_this();
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0 || !loop_.watch(self)) shut();
  now_ = Clock::now();
  if (!early.empty() && !shut_) take(std::span<char>(early.data(), early.size()));
  if (shut_) end(1006);
}

void WsMember::on_readable() {
  if (shut_) return;
  now_ = Clock::now();
  for (int round = 0; round < MaxReadRounds; ++round) {
    ssize_t n = ::recv(fd_, loop_.scratch_.data(), loop_.scratch_.size(), 0);
    if (n < 0) {
      if (would_block(errno)) break;
      if (errno == EINTR) continue;
      shut();
      break;
    }
    if (n == 0) {
      shut();
      break;
    }
    take(std::span<char>(loop_.scratch_.data(), static_cast<std::size_t>(n)));
    if (shut_) break;
    // A short read took all there was; the set reports the socket again
    // if more is waiting (also when the rounds run out).
    if (static_cast<std::size_t>(n) < loop_.scratch_.size()) break;
  }
  if (shut_) end(1006);
}

void WsMember::on_writable() {
  write_waiting_ = false;
  if (shut_) return;
  loop_.want_write(*this, false);
  write_out();
}

void WsMember::take(std::span<char> bytes) {
  if (draining_ || peer_closed_) return;  // nothing after a close frame is read
  FrameReader::Status status;
  try {
    status = reader_.feed(bytes, *this);
  } catch (const std::exception& ex) {
    // A failure inside one member's handling must not stop the relay.
    loop_.log_(std::string("internal error ") + ex.what());
    abort();
    return;
  }
  if (status != FrameReader::Status::Failed) return;
  peer_closed_ = true;
  std::uint16_t code = reader_.fail_code();
  end(code);
  if (!close_queued_) {
    drop_unsent();
    queue_close(code, "");
  } else if (close_out_) {
    teardown();
  }
}

void WsMember::on_message(Opcode kind, std::string_view payload) {
  if (kind == Opcode::Text)
    hub_->receive(*this, payload, now_);
  else
    hub_->receive_binary(*this, now_);
}

void WsMember::on_ping(std::string_view payload) {
  last_rx = now_;
  if (shut_ || close_queued_) return;
  queue(OutFrame{std::make_shared<const std::string>(make_frame(Opcode::Pong, payload)), {}, 0, Out::Control});
}

void WsMember::on_pong() { last_rx = now_; }

void WsMember::on_close(std::uint16_t code) {
  last_rx = now_;
  peer_closed_ = true;
  end(code);
  if (!close_queued_) {
    // Answered with the same code, behind nothing: the member is gone.
    drop_unsent();
    close_queued_ = true;
    std::string body = code == CloseNoStatus ? std::string() : close_payload(code, "");
    queue(OutFrame{std::make_shared<const std::string>(make_frame(Opcode::Close, body)), {}, 0, Out::Close});
  } else if (close_out_) {
    teardown();
  }
}

void WsMember::send(std::shared_ptr<const std::string> text) {
  if (shut_ || close_queued_) return;
  queued_ += text->size();
  OutFrame f{std::move(text), {}, 0, Out::Text};
  f.header_size = static_cast<std::uint8_t>(write_frame_header(Opcode::Text, f.data->size(), f.header));
  queue(std::move(f));
}

void WsMember::send_ping() {
  if (shut_ || close_queued_) return;
  queue(OutFrame{ping_frame(), {}, 0, Out::Control});
}

void WsMember::close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds answer_wait) {
  if (shut_ || close_queued_) return;
  answer_wait_ = answer_wait;
  queue_close(code, reason);
}

void WsMember::abort() {
  shut();
}

void WsMember::queue_close(std::uint16_t code, std::string_view reason) {
  close_queued_ = true;
  queue(OutFrame{std::make_shared<const std::string>(make_frame(Opcode::Close, close_payload(code, reason))), {}, 0,
                 Out::Close});
}

void WsMember::queue(OutFrame frame) {
  out_.push_back(std::move(frame));
  if (dirty_ || write_waiting_) return;
  dirty_ = true;
  loop_.mark_dirty(shared_from_this());
}

void WsMember::drop_unsent() {
  queued_ = 0;
  if (written_of_front_ == 0) {
    out_.clear();
    return;
  }
  // A frame cut in the middle must be finished, or the stream is broken.
  OutFrame front = out_.pop_front();
  out_.clear();
  out_.push_back(std::move(front));
}

void WsMember::write_out() {
  if (shut_ || write_waiting_) return;
  auto& pieces = loop_.gather_;
  while (!out_.empty()) {
    pieces.clear();
    std::size_t frames = std::min(out_.size(), MaxGatherFrames);
    std::size_t skip = written_of_front_;
    for (std::size_t i = 0; i < frames; ++i) {
      const OutFrame& f = out_[i];
      const char* head = reinterpret_cast<const char*>(f.header);
      std::size_t head_size = f.header_size;
      const char* body = f.data->data();
      std::size_t body_size = f.data->size();
      if (skip >= head_size) {
        skip -= head_size;
        body += skip;
        body_size -= skip;
        head_size = 0;
      } else {
        head += skip;
        head_size -= skip;
      }
      skip = 0;
      if (head_size > 0) pieces.push_back(iovec{const_cast<char*>(head), head_size});
      if (body_size > 0) pieces.push_back(iovec{const_cast<char*>(body), body_size});
    }
    msghdr msg{};
    msg.msg_iov = pieces.data();
    msg.msg_iovlen = pieces.size();
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) {
        write_waiting_ = true;
        loop_.want_write(*this, true);
        return;
      }
      shut();
      return;
    }
    auto n = static_cast<std::size_t>(sent);
    while (n > 0) {
      OutFrame& f = out_[0];
      std::size_t left = f.header_size + f.data->size() - written_of_front_;
      if (n < left) {
        written_of_front_ += n;
        break;
      }
      n -= left;
      written_of_front_ = 0;
      if (f.kind == Out::Text) queued_ -= std::min(queued_, f.data->size());
      bool was_close = f.kind == Out::Close;
      out_.pop_front();
      if (was_close) {
        close_sent();
        return;
      }
    }
  }
}

void WsMember::close_sent() {
  close_out_ = true;
  out_.clear();
  queued_ = 0;
  if (peer_closed_)
    teardown();
  else
    start_timer(answer_wait_);  // the peer's answer is awaited this long
}

// Both close frames are through (or the peer broke the rules): our side of
// the TCP connection is closed and the peer gets a moment to close its own,
// so that nothing it still sends turns into a reset that could destroy our
// close frame before it is read.
void WsMember::teardown() {
  if (draining_ || shut_) return;
  draining_ = true;
  ::shutdown(fd_, SHUT_WR);
  start_timer(teardown_wait_);
}

void WsMember::start_timer(std::chrono::milliseconds wait) {
  if (shut_) return;
  if (!timer_) timer_ = std::make_unique<net::steady_timer>(loop_.io());
  timer_->expires_after(wait);
  timer_->async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec) return;
    self->shut();
    self->end(1006);
  });
}

void WsMember::shut() {
  if (shut_) return;
  auto self = shared_from_this();
  shut_ = true;
  loop_.unwatch(*this);
  ::close(fd_);
  fd_ = -1;
  out_.clear();
  queued_ = 0;
  timer_.reset();
  // The hub hears of it from the loop, not from inside whatever hub call
  // led here (it may be walking a room's members).
  if (!left_ && hub_) net::post(loop_.io(), [self] { self->end(1006); });
}

void WsMember::end(std::uint16_t code) {
  if (left_) return;
  left_ = true;
  if (hub_) hub_->leave(*this, code);
}

}  // namespace nimbra::relay
