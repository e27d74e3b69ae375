#include "paste/x11/platform.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <thread>

#include "paste/x11/clipboard.h"
#include "paste/x11/keys.h"
#include "paste/x11/target.h"
#include "paste/x11/xlib.h"

namespace nimbra::paste::x11 {

namespace {

constexpr std::uint32_t RestoreMappingAfterMs = 50;

class X11Platform final : public PastePlatform {
 public:
  explicit X11Platform(X11Options options) : options_(std::move(options)) {}
  ~X11Platform() override {
    keys_.reset();
    owner_.reset();
    if (display_) {
      XDestroyWindow(display_, window_);
      XSync(display_, False);
      forget_display(display_);
      XCloseDisplay(display_);
    }
  }

  std::optional<ProcessId> foreground_process() override {
    if (!connect()) return std::nullopt;
    return focused_window_process(display_);
  }
  Elevation process_elevation(ProcessId pid) override { return elevation_of_uid(process_uid(pid)); }
  Elevation own_elevation() override { return elevation_of_uid(geteuid()); }
  bool focused_is_password() override {
    return focused_is_password_text(foreground_process(), options_.accessibility_budget);
  }

  void inject_key(const KeyEvent& event) override {
    if (connect()) keys_->inject(event);
  }

  // X has no clipboard lock to take: "open" means the selection can be
  // served, which needs both connections.
  bool open_clipboard() override { return connect(); }
  void close_clipboard() override {}
  std::optional<std::string> read_text() override {
    if (!connect()) return std::nullopt;
    return read_clipboard(display_, window_, options_.read_timeout);
  }
  bool write_text(std::string_view utf8, bool marker) override {
    return connect() && owner_->set_text(std::string(utf8), marker);
  }
  std::uint32_t clipboard_sequence() override { return connect() ? owner_->sequence() : 0; }

  void sleep_ms(std::uint32_t ms) override {
    // A long wait ends a run of typed characters (the waits between them
    // are a few milliseconds): the keyboard gets its own mapping back.
    if (ms >= RestoreMappingAfterMs && keys_) keys_->restore_mapping();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  bool connect() {
    if (display_) return true;
    init_xlib();
    const char* name = options_.display ? options_.display->c_str() : nullptr;
    Display* display = XOpenDisplay(name);
    if (!display) return false;
    auto owner = ClipboardOwner::start(name);
    if (!owner) {
      XCloseDisplay(display);
      return false;
    }
    adopt_display(display);
    display_ = display;
    owner_ = std::move(owner);
    // Receives the answers to our own clipboard reads.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    XFlush(display_);
    keys_ = std::make_unique<KeyInjector>(display_, options_.key_settle);
    return true;
  }

  X11Options options_;
  Display* display_ = nullptr;
  Window window_ = 0;
  std::unique_ptr<ClipboardOwner> owner_;
  std::unique_ptr<KeyInjector> keys_;
};

}  // namespace

std::unique_ptr<PastePlatform> make_x11_platform(X11Options options) {
  return std::make_unique<X11Platform>(std::move(options));
}

}  // namespace nimbra::paste::x11
