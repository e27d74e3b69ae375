// The two ways this host can put an icon in a Linux notification area: a
// StatusNotifierItem over D-Bus (what current desktops read) and the older
// XEmbed GtkStatusIcon for sessions without a StatusNotifierWatcher. Both
// take the same flat menu description and are driven by item index.
//
// Thread rule: event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tray/desktop.h"

namespace nimbra::shell::gtk {

// Called after a click on an enabled item with an id, once any check mark
// has been flipped.
using ClickFn = std::function<void(const std::string& id)>;

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // `index` is the position in the entries the tray was built from.
  virtual void set_text(std::size_t index, std::string_view text) = 0;
  virtual void set_enabled(std::size_t index, bool enabled) = 0;
  virtual void set_checked(std::size_t index, bool checked) = 0;
  virtual void set_tooltip(std::string_view text) = 0;
};

// Nothing when the session bus has no StatusNotifierWatcher or registration
// with it fails; the caller then falls back to make_status_icon_tray.
std::unique_ptr<TrayBackend> make_sni_tray(std::span<const std::uint8_t> rgba, const std::vector<MenuEntry>& menu,
                                           std::string_view tooltip, ClickFn on_click);

// Nothing when the image cannot be turned into an icon.
std::unique_ptr<TrayBackend> make_status_icon_tray(std::span<const std::uint8_t> rgba,
                                                   const std::vector<MenuEntry>& menu, std::string_view tooltip,
                                                   ClickFn on_click);

inline constexpr int IconSize = 32;
inline constexpr std::size_t IconBytes = IconSize * IconSize * 4;

// The StatusNotifierItem pixmap layout: ARGB32 words in network byte order,
// so every pixel becomes the bytes A, R, G, B.
std::vector<std::uint8_t> rgba_to_argb_network(std::span<const std::uint8_t> rgba);

}  // namespace nimbra::shell::gtk
