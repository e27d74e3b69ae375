/*
 * Owns and reads the X11 CLIPBOARD as plain text. ClipboardOwner keeps its own Xlib connection on
 * a private thread. set_text and sequence hand requests to that thread under mutex_ and wake it
 * through a pipe. The thread claims the selection with a server timestamp and answers
 * SelectionRequest events for TARGETS, TIMESTAMP, UTF-8, Latin-1 and, with a marker, the password
 * hint. It streams large values in INCR chunks and counts ownership changes reported by XFixes.
 * read_clipboard is a blocking requestor on the caller's display: it tries UTF8_STRING and then
 * STRING, follows INCR transfers, and returns valid UTF-8.
 */
#include "paste/x11/clipboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "lib/utf8.h"
#include "paste/x11/xlib.h"

namespace nimbra::paste::x11 {

namespace {

// ClaimTimeout bounds a claim's wait for its timestamp and its ownership notice. set_text waits
// 500 ms longer, so normally the owner thread's own timeout answers first.
constexpr auto ClaimTimeout = std::chrono::seconds(2);
// A requestor that stops deleting chunks has gone away or hung.
constexpr auto TransferIdleLimit = std::chrono::seconds(10);
constexpr auto SyncTimeout = std::chrono::milliseconds(500);

// STRING is Latin-1, so scalars above U+00FF become '?'. For example, "é€" gives the byte 0xE9 and
// then '?'.
std::string to_latin1(std::string_view utf8) {
  std::string out;
  for (char32_t cp : core::decode_utf8(utf8)) out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
  return out;
}

// Each byte is the Latin-1 character with the same scalar, so 0xE9 becomes the UTF-8 bytes C3 A9.
std::string from_latin1(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += core::encode_utf8(c);
  return out;
}

// Re-encodes so that the result is valid UTF-8 whatever the owner sent.
std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t cp : core::decode_utf8(bytes)) out += core::encode_utf8(cp);
  return out;
}

struct Property {
  Atom type = None;
  std::string bytes;
};

// Reads and deletes a property; nothing when it does not exist.
std::optional<Property> take_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length LONG_MAX/4 (in 32-bit units) asks for the whole property at once. Passing
  // delete=True makes the read itself the deletion that an INCR sender waits for before writing
  // the next chunk.
  if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items,
                         &after, &data) != Success)
    return std::nullopt;
  Property out;
  out.type = type;
  if (data) {
    // Xlib hands 32-bit items out as longs; only text (format 8) matters here.
    if (format == 8) out.bytes.assign(reinterpret_cast<const char*>(data), items);
    XFree(data);
  }
  // A property that does not exist still reads with Success but reports type None, which is why
  // that case is caught here.
  if (type == None) return std::nullopt;
  return out;
}

void drain_window_events(Display* display, Window window, int type) {
  XEvent junk;
  while (XCheckTypedWindowEvent(display, window, type, &junk)) {
  }
}

}  // namespace

std::unique_ptr<ClipboardOwner> ClipboardOwner::start(const char* display_name) {
  init_xlib();
  Display* display = XOpenDisplay(display_name);
  if (!display) return nullptr;
  adopt_display(display);
  std::unique_ptr<ClipboardOwner> owner(new ClipboardOwner);
  owner->display_ = display;
  // The 1x1 window is not mapped here; it only owns the selection and holds properties.
  // PropertyChangeMask is what delivers the PropertyNotify that carries each claim's timestamp.
  owner->window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, owner->window_, PropertyChangeMask);

  const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING",
                         "text/plain;charset=utf-8", "STRING", "INCR", "ATOM", "INTEGER", PasswordHintTarget,
                         "_NIMBRA_TIMESTAMP"};
  Atom atoms[std::size(names)];
  XInternAtoms(display, const_cast<char**>(names), std::size(names), False, atoms);
  auto& a = owner->atoms_;
  // atoms_ is filled by position, so names, this list and the struct's field order must stay in
  // step.
  a = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7], atoms[8], atoms[9], atoms[10],
       atoms[11]};

  int event_base = 0, error_base = 0;
  // Without XFixes, sequence_ moves only when this owner claims the selection itself (see handle),
  // not when other clients do.
  if (XFixesQueryExtension(display, &event_base, &error_base)) {
    owner->fixes_event_base_ = event_base;
    XFixesSelectSelectionInput(display, owner->window_, a.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
  // Room for the request header within the server's request size limit.
  owner->chunk_size_ = std::min<std::size_t>(XMaxRequestSize(display) * 4 - 256, 256 * 1024);
  // Changes made by others once we return must be counted.
  XSync(display, False);

  // The pipe lets other threads interrupt the owner thread's poll. It is non-blocking so that wake
  // writes never stall a caller and the drain loop in run stops once the pipe is empty.
  if (pipe2(owner->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // The thread holds a raw pointer; the destructor joins it before any member is torn down.
  owner->thread_ = std::thread([o = owner.get()] { o->run(); });
  return owner;
}

ClipboardOwner::~ClipboardOwner() {
  if (thread_.joinable()) {
    // stop_ is set before the wake byte is written, so the woken loop sees it at its next check.
    stop_ = true;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  if (display_) {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    forget_display(display_);
    XCloseDisplay(display_);
  }
}

// A claim that another set_text replaces in pending_ before the owner thread picks it up is never
// marked done. Its caller then returns false at the timeout.
bool ClipboardOwner::set_text(std::string text, bool marker) {
  auto claim = std::make_shared<Claim>();
  claim->text = std::move(text);
  claim->marker = marker;
  std::unique_lock lock(mutex_);
  pending_ = claim;
  (void)!write(wake_[1], "x", 1);
  if (!claimed_.wait_for(lock, ClaimTimeout + std::chrono::milliseconds(500), [&] { return claim->done; })) {
    // Only a claim still pending is withdrawn. One already active is finished by the owner thread,
    // and no caller reads that result.
    if (pending_ == claim) pending_.reset();
    return false;
  }
  return claim->ok;
}

std::uint32_t ClipboardOwner::sequence() {
  std::unique_lock lock(mutex_);
  // Tickets batch the waiters. For example, callers holding tickets 5 and 6 are both released by
  // one round trip that read syncs_wanted_ as 6.
  const std::uint64_t ticket = ++syncs_wanted_;
  (void)!write(wake_[1], "x", 1);
  // Past the limit the count is as fresh as the owner thread has it; a
  // stuck server must not stall the paste.
  synced_.wait_for(lock, SyncTimeout, [&] { return syncs_done_ >= ticket; });
  return sequence_.load();
}

void ClipboardOwner::serve_sync_requests() {
  std::uint64_t wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = syncs_wanted_;
    // When every ticket handed out is already served, no round trip is made, so idle loop passes
    // cost nothing.
    if (wanted == syncs_done_) return;
  }
  // Every event the server generated before answering the sync is queued
  // by the time XSync returns.
  XSync(display_, False);
  // Handling these events before syncs_done_ advances ensures that XFixes notices already sent are
  // counted in sequence_ before sequence() reads it.
  while (XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    handle(event);
  }
  {
    std::lock_guard lock(mutex_);
    syncs_done_ = wanted;
  }
  synced_.notify_all();
}

void ClipboardOwner::run() {
  const int xfd = ConnectionNumber(display_);
  while (!stop_) {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    // The timeout covers both AwaitTimestamp and AwaitNotify, so a claim that never gets its
    // timestamp or its ownership notice is still answered.
    if (step_ != ClaimStep::Idle && Clock::now() - claim_started_ > ClaimTimeout) finish_claim(false);
    if (step_ == ClaimStep::Idle) {
      std::lock_guard lock(mutex_);
      if (pending_) {
        active_ = std::move(pending_);
        pending_.reset();
      }
    }
    // Claims are started one at a time; a newer set_text waits in pending_ until the current claim
    // finishes.
    if (active_ && step_ == ClaimStep::Idle) begin_claim();
    serve_sync_requests();

    const auto now = Clock::now();
    // A transfer whose requestor took no chunk for TransferIdleLimit is dropped along with its
    // reference to the text.
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last_activity > TransferIdleLimit; });
    XFlush(display_);
    // XFlush and event handling can move events into Xlib's queue, where poll cannot see them, so
    // the loop runs again instead of sleeping.
    if (XPending(display_)) continue;
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The one-second limit keeps claim timeouts and transfer expiry checked even when neither
    // descriptor becomes readable.
    poll(fds, 2, 1000);
    char buf[64];
    // All queued wake bytes are read, so several writes cause only one extra pass.
    while (read(wake_[0], buf, sizeof buf) > 0) {
    }
  }
}

void ClipboardOwner::begin_claim() {
  // A zero-length append yields a server timestamp for the claim, which
  // the selection rules ask for instead of CurrentTime.
  XChangeProperty(display_, window_, atoms_.stamp_property, atoms_.string, 8, PropModeAppend, nullptr, 0);
  step_ = ClaimStep::AwaitTimestamp;
  claim_started_ = Clock::now();
}

void ClipboardOwner::finish_claim(bool ok) {
  step_ = ClaimStep::Idle;
  std::lock_guard lock(mutex_);
  if (active_) {
    active_->ok = ok;
    active_->done = true;
    active_.reset();
  }
  claimed_.notify_all();
}

void ClipboardOwner::handle(XEvent& event) {
  if (fixes_event_base_ >= 0 && event.type == fixes_event_base_ + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    // Every XFixes notice counts, whether it comes from our own claim, another client's, or an
    // owner going away.
    ++sequence_;
    // With XFixes, a claim succeeds only once the server reports our window as owner, so sequence_
    // already includes the claim when set_text returns.
    if (step_ == ClaimStep::AwaitNotify && notify.subtype == XFixesSetSelectionOwnerNotify &&
        notify.owner == window_)
      finish_claim(true);
    return;
  }
  switch (event.type) {
    case PropertyNotify: {
      const auto& p = event.xproperty;
      if (p.window == window_) {
        if (p.atom == atoms_.stamp_property && p.state == PropertyNewValue && step_ == ClaimStep::AwaitTimestamp &&
            active_) {
          // The timestamp is the property's server time p.time. The owner check that follows
          // catches the server ignoring the request, which it does when that time is older than
          // the selection's last change.
          XSetSelectionOwner(display_, atoms_.clipboard, window_, p.time);
          if (XGetSelectionOwner(display_, atoms_.clipboard) != window_) {
            finish_claim(false);
            break;
          }
          // The text is held as a shared const string so that INCR transfers keep their value
          // alive after a newer claim or a SelectionClear resets text_.
          text_ = std::make_shared<const std::string>(active_->text);
          marker_ = active_->marker;
          owned_ = true;
          owned_since_ = p.time;
          // Without XFixes no ownership notice will arrive, so the count is bumped here and the
          // claim finishes at once.
          if (fixes_event_base_ < 0) {
            ++sequence_;
            finish_claim(true);
          } else {
            step_ = ClaimStep::AwaitNotify;
          }
        }
      } else if (p.state == PropertyDelete) {
        // A deletion on another window is a requestor taking an INCR chunk. continue_transfer
        // ignores it unless the window and property match an open transfer.
        continue_transfer(p.window, p.atom);
      }
      break;
    }
    case SelectionClear:
      // Losing ownership drops text_, but transfers already under way keep their own pointer and
      // run to completion.
      if (event.xselectionclear.window == window_ && event.xselectionclear.selection == atoms_.clipboard) {
        owned_ = false;
        text_.reset();
      }
      break;
    case SelectionRequest:
      serve(event.xselectionrequest);
      break;
    default:
      break;
  }
}

void ClipboardOwner::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Obsolete requestors leave the property out; the target names it then.
  const Atom property = request.property != None ? request.property : request.target;
  const auto& a = atoms_;

  // A request for another selection, an unknown target, or one that arrives after ownership is
  // lost keeps the reply property None, which the requestor reads as a refusal.
  if (owned_ && text_ && request.selection == a.clipboard && request.owner == window_) {
    if (request.target == a.targets) {
      std::vector<Atom> offered = {a.targets, a.timestamp, a.utf8, a.text_plain_utf8, a.string};
      if (marker_) offered.push_back(a.hint);
      XChangeProperty(display_, request.requestor, property, a.atom, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      reply.property = property;
    } else if (request.target == a.timestamp) {
      // owned_since_ is the server time of the claim, so TIMESTAMP reports when this window became
      // owner.
      const long stamp = static_cast<long>(owned_since_);
      XChangeProperty(display_, request.requestor, property, a.integer, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
      reply.property = property;
    } else if (request.target == a.utf8 || request.target == a.text_plain_utf8 || request.target == a.string) {
      // STRING gets its own Latin-1 copy; the UTF-8 targets share text_ without copying it.
      auto data = request.target == a.string ? std::make_shared<const std::string>(to_latin1(*text_)) : text_;
      if (data->size() > chunk_size_) {
        // Too large for one request: announce the size and hand out chunks
        // as the requestor deletes each one.
        XSelectInput(display_, request.requestor, PropertyChangeMask);
        const long size = static_cast<long>(data->size());
        XChangeProperty(display_, request.requestor, property, a.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // The transfer starts at offset 0, and the first chunk is written when the requestor
        // deletes the INCR property. For example, 600000 bytes with a 261884-byte chunk size go
        // out as 261884, 261884 and 76232 bytes, then an empty chunk.
        transfers_.push_back({request.requestor, property, request.target, std::move(data), 0, Clock::now()});
      } else {
        XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      }
      reply.property = property;
    } else if (marker_ && request.target == a.hint) {
      XChangeProperty(display_, request.requestor, property, a.hint, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(PasswordHintValue),
                      static_cast<int>(std::char_traits<char>::length(PasswordHintValue)));
      reply.property = property;
    }
  }
  // A reply is sent in every case, with None meaning refused, so a requestor is never left
  // waiting.
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

void ClipboardOwner::continue_transfer(Window requestor, Atom property) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
  if (it == transfers_.end()) return;
  // n reaches 0 once offset equals the size, so the deletion after the last data chunk produces
  // the empty terminating chunk.
  const std::size_t n = std::min(chunk_size_, it->data->size() - it->offset);
  XChangeProperty(display_, requestor, property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
  it->offset += n;
  it->last_activity = Clock::now();
  // The zero-length chunk just written tells the requestor it has it all.
  if (n == 0) {
    transfers_.erase(it);
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    // The event mask set by serve is cleared only when this requestor has no transfers left.
    if (!more) XSelectInput(display_, requestor, NoEventMask);
  }
}

// Blocks the calling thread, and window must belong to display. Each wait gets a fresh timeout, so
// a long INCR read can take longer than timeout in total.
std::optional<std::string> read_clipboard(Display* display, Window window, std::chrono::milliseconds timeout) {
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom string = XInternAtom(display, "STRING", False);
  const Atom incr = XInternAtom(display, "INCR", False);
  const Atom property = XInternAtom(display, "_NIMBRA_SELECTION", False);
  // When there is no owner, the function returns at once instead of waiting for an answer that
  // will never come.
  if (XGetSelectionOwner(display, clipboard) == None) return std::nullopt;

  // Answers to an earlier read that timed out must not be taken for ours.
  XSync(display, False);
  drain_window_events(display, window, SelectionNotify);
  drain_window_events(display, window, PropertyNotify);
  // The stale property is deleted so that take_property cannot read a value left by an earlier
  // read.
  XDeleteProperty(display, window, property);

  for (const Atom target : {utf8, string}) {
    XConvertSelection(display, clipboard, target, property, window, CurrentTime);
    XFlush(display);
    XEvent event;
    const bool answered = wait_for_event(
        display,
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == clipboard;
        },
        Clock::now() + timeout, &event);
    // When the owner does not answer in time, the read ends and STRING is not tried.
    if (!answered) return std::nullopt;
    if (event.xselection.property == None) continue;  // this target is refused; try the next

    // Property changes up to the answer are done with; only later ones
    // carry chunks.
    drain_window_events(display, window, PropertyNotify);
    auto first = take_property(display, window, property);
    // The owner reported success but left no property, which counts as no text.
    if (!first) return std::nullopt;
    std::string bytes;
    if (first->type == incr) {
      XFlush(display);  // the deletion above starts the transfer
      for (;;) {
        const bool arrived = wait_for_event(
            display,
            [&](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                     e.xproperty.state == PropertyNewValue;
            },
            Clock::now() + timeout, &event);
        if (!arrived) return std::nullopt;
        auto chunk = take_property(display, window, property);
        XFlush(display);
        if (!chunk) return std::nullopt;
        // An empty chunk ends an INCR transfer.
        if (chunk->bytes.empty()) break;
        bytes += chunk->bytes;
      }
    } else {
      bytes = std::move(first->bytes);
    }
    // STRING bytes are read as Latin-1; UTF-8 targets are re-encoded so that invalid sequences
    // become U+FFFD.
    return target == string ? from_latin1(bytes) : sanitize_utf8(bytes);
  }
  // This point is reached only when the owner refused both targets.
  return std::nullopt;
}

}  // namespace nimbra::paste::x11
