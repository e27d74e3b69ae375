#pragma once
// The peer page and its assets, served by the relay on the same origin as
// /ws: built into the binary, read from a folder, or switched off. Pure and
// without sockets, so the path rules are tested without a server.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::relay {

// One file of the page as it is embedded at build time.
struct EmbeddedFile {
  std::string_view name;  // "index.html", "app.js", ...
  std::string_view body;
};

// The page's files compiled into the binary (web_assets.cpp, generated).
[[nodiscard]] std::span<const EmbeddedFile> embedded_page();

// Every page answer carries this policy: only the relay's own scripts,
// styles, images, manifest and WebSocket; nothing inline, no frames, no
// other origin.
inline constexpr std::string_view PageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

struct PageFile {
  std::string content_type;
  std::string body;
};

class Site {
 public:
  // Where the page comes from: the built-in copy, a folder, or nowhere.
  static Site builtin(std::span<const EmbeddedFile> files);
  static Site folder(std::string root);
  static Site off();

  // The file for a request path ("/" and the share target are the page
  // itself), or nothing: unknown names, anything outside the page's own
  // flat set of names, and every path while the page is off.
  [[nodiscard]] std::optional<PageFile> find(std::string_view path) const;
  [[nodiscard]] bool enabled() const { return kind_ != Kind::Off; }

 private:
  enum class Kind { Builtin, Folder, Off };
  Kind kind_ = Kind::Off;
  std::span<const EmbeddedFile> files_;
  std::string root_;
};

// The file name a request path asks for ("index.html" for "/" and
// "/share"), or nothing when the path is not a plain file name: no
// folders, no dot files, no escapes, nothing a folder could be left by.
[[nodiscard]] std::optional<std::string> page_file_name(std::string_view path);
[[nodiscard]] std::string content_type_of(std::string_view name);

}  // namespace nimbra::relay
