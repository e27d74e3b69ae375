#include "relay/site.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace nimbra::relay {

namespace {

// The largest file read from a page folder; the built page is far smaller,
// and a mistaken --web folder must not make the relay read a disk image.
constexpr std::uintmax_t MaxFolderFileBytes = 8 * 1024 * 1024;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

std::optional<std::string> page_file_name(std::string_view path) {
  if (path == "/" || path == "/share") return std::string("index.html");
  if (path.size() < 2 || path.front() != '/') return std::nullopt;
  const std::string_view name = path.substr(1);
  if (name.size() > 64 || name.front() == '.') return std::nullopt;
  for (char c : name) {
    if (!is_name_char(c)) return std::nullopt;
  }
  return std::string(name);
}

std::string content_type_of(std::string_view name) {
  const auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".webmanifest")) return "application/manifest+json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

Site Site::builtin(std::span<const EmbeddedFile> files) {
  Site site;
  site.kind_ = Kind::Builtin;
  site.files_ = files;
  return site;
}

Site Site::folder(std::string root) {
  Site site;
  site.kind_ = Kind::Folder;
  site.root_ = std::move(root);
  return site;
}

Site Site::off() { return Site(); }

std::optional<PageFile> Site::find(std::string_view path) const {
  if (kind_ == Kind::Off) return std::nullopt;
  const std::optional<std::string> name = page_file_name(path);
  if (!name) return std::nullopt;
  if (kind_ == Kind::Builtin) {
    for (const EmbeddedFile& file : files_) {
      if (file.name == *name) return PageFile{content_type_of(*name), std::string(file.body)};
    }
    return std::nullopt;
  }
  // The name holds no separator and no leading dot, so it names an entry of
  // the folder itself; only regular files (symbolic links followed) count.
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = fs::path(root_) / *name;
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > MaxFolderFileBytes || ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return PageFile{content_type_of(*name), std::move(body)};
}

}  // namespace nimbra::relay
