#include "relay/ws_member.h"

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

bool would_block(const error_code& ec) { return ec == net::error::would_block || ec == net::error::try_again; }

const std::shared_ptr<const std::string>& ping_frame() {
  static const auto frame = std::make_shared<const std::string>(make_frame(Opcode::Ping, ""));
  return frame;
}

}  // namespace

MemberLoop::MemberLoop(net::io_context& io, LogSink log) : io_(io), log_(std::move(log)), scratch_(ScratchBytes) {
  gather_.reserve(2 * MaxGatherFrames);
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

WsMember::WsMember(Socket socket, MemberLoop& loop, std::size_t max_message, std::chrono::milliseconds teardown_wait)
    : socket_(std::move(socket)), loop_(loop), reader_(max_message), teardown_wait_(teardown_wait) {}

void WsMember::start(Hub& hub, std::string early) {
  hub_ = &hub;
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) shut();
  now_ = Clock::now();
  if (!early.empty() && !shut_) take(std::span<char>(early.data(), early.size()));
  loop_.flush();
  if (shut_) {
    end(1006);
    return;
  }
  wait_readable();
}

void WsMember::wait_readable() {
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (ec || self->shut_) {
      self->shut();
      self->end(1006);
      return;
    }
    self->on_readable();
  });
}

void WsMember::on_readable() {
  now_ = Clock::now();
  for (int round = 0;; ++round) {
    if (round == MaxReadRounds) {
      // More is waiting; let the loop's other work run first. The bytes stay
      // in the socket, so nothing is held meanwhile.
      net::post(loop_.io(), [self = shared_from_this()] { self->on_readable(); });
      loop_.flush();
      return;
    }
    error_code ec;
    std::size_t n = socket_.read_some(net::buffer(loop_.scratch_), ec);
    if (would_block(ec)) break;
    if (ec) {
      shut();
      break;
    }
    take(std::span<char>(loop_.scratch_.data(), n));
    if (shut_) break;
    // A short read took all there was. Should more have arrived since, the
    // wait below sees it at once (registering a wait re-checks readiness),
    // so reading on until the socket is empty would only cost a call.
    if (n < loop_.scratch_.size()) break;
  }
  loop_.flush();
  if (shut_) {
    end(1006);
    return;
  }
  wait_readable();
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
      net::const_buffer head(f.header, f.header_size);
      net::const_buffer body(f.data->data(), f.data->size());
      if (skip >= head.size()) {
        skip -= head.size();
        body += skip;
        skip = 0;
      } else {
        head += skip;
        skip = 0;
      }
      if (head.size() > 0) pieces.push_back(head);
      if (body.size() > 0) pieces.push_back(body);
    }
    error_code ec;
    std::size_t n = socket_.write_some(pieces, ec);
    if (would_block(ec)) {
      wait_writable();
      return;
    }
    if (ec) {
      // The read side notices the closed socket and ends the membership.
      shut();
      return;
    }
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

void WsMember::wait_writable() {
  write_waiting_ = true;
  socket_.async_wait(Socket::wait_write, [self = shared_from_this()](const error_code& ec) {
    self->write_waiting_ = false;
    if (ec || self->shut_) return;
    self->write_out();
  });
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
  error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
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
  shut_ = true;
  error_code ec;
  socket_.close(ec);
  out_.clear();
  queued_ = 0;
  timer_.reset();
}

void WsMember::end(std::uint16_t code) {
  if (left_) return;
  left_ = true;
  if (hub_) hub_->leave(*this, code);
}

}  // namespace nimbra::relay
