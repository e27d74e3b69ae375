/*
 * Reads, checks, completes and writes host.json, and answers the environment questions about the
 * relay URL and Wayland. Parsing goes through Boost.JSON; an object document gets a second pass
 * that rejects repeated top-level keys, then its named members are picked out, while the array
 * form is read by position. complete_config fills empty identity fields and writes back through
 * save_config. save_config serialises the record in fixed order, creates private parent folders
 * and hands the bytes to the platform's replace_file.
 */
#include "main/config.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "lib/utf8.h"
#include "main/host_platform.h"

#ifndef NIMBRA_DEFAULT_RELAY
#error "NIMBRA_DEFAULT_RELAY must name the built-in relay endpoint"
#endif

namespace nimbra::shell {
namespace json = boost::json;

std::filesystem::path config_path(const EnvLookup& env) { return data_dir(env) / "host.json"; }

namespace {

// Boost.JSON keeps the last of two equal keys without telling; this pass
// over the same text finds top-level keys that occur twice.
struct DuplicateKeyScan {
  // These limits are set to the largest size_t value, so the scan itself refuses no document for
  // its size.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  // Counts the arrays and objects currently open; keys met at depth 1 belong to the top-level
  // object.
  int depth = 0;
  bool top_is_object = false;
  bool duplicate = false;
  // A key may arrive in pieces through on_key_part before on_key ends it, so the pieces are
  // collected here.
  std::string key;
  std::set<std::string> keys;

  using ec_t = json::error_code;
  using sv = json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return ++depth, true; }
  bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_object_begin(ec_t&) {
    if (depth == 0) top_is_object = true;
    return ++depth, true;
  }
  bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    if (depth == 1 && top_is_object) {
      key.append(s.data(), s.size());
      // A failed insert means the key was seen before. Example: {"did":1,"did":2} marks a
      // duplicate, while {"a":{"a":1}} does not, because the inner key is at depth 2.
      if (!keys.insert(key).second) duplicate = true;
      key.clear();
    }
    return true;
  }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

bool has_duplicate_top_level_key(std::string_view bytes) {
  json::basic_parser<DuplicateKeyScan> parser{json::parse_options{}};
  json::error_code ec;
  // The whole text is given at once, with nothing more to follow. Any parse error also makes the
  // result true, so the caller rejects the document.
  parser.write_some(false, bytes.data(), bytes.size(), ec);
  return ec || parser.handler().duplicate;
}

// Member readers: false when the value has the wrong JSON type.
bool read_code(const json::value& value, std::optional<std::string>& out) {
  // Null clears the code, which means not paired.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = std::string(value.get_string());
  return true;
}

bool read_string(const json::value& value, std::string& out) {
  if (!value.is_string()) return false;
  out = std::string(value.get_string());
  return true;
}

bool read_bool(const json::value& value, bool& out) {
  if (!value.is_bool()) return false;
  out = value.get_bool();
  return true;
}

std::optional<HostConfig> from_object(const json::object& object) {
  HostConfig config;
  bool have_did = false;
  bool have_label = false;
  // Unknown members are ignored; code, paste_mode and method keep their defaults when absent.
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    bool ok = true;
    if (key == "code") {
      ok = read_code(member.value(), config.code);
    } else if (key == "did") {
      ok = read_string(member.value(), config.did);
      have_did = true;
    } else if (key == "label") {
      ok = read_string(member.value(), config.label);
      have_label = true;
    } else if (key == "paste_mode") {
      ok = read_bool(member.value(), config.paste_mode);
    } else if (key == "method") {
      ok = read_string(member.value(), config.method);
    }
    if (!ok) return std::nullopt;
  }
  // did and label must be present but may be empty; complete_config fills empty ones later.
  if (!have_did || !have_label) return std::nullopt;
  return config;
}

// The positional form: code, did, label[, paste_mode[, method]].
std::optional<HostConfig> from_array(const json::array& array) {
  // Arrays that are shorter or longer are rejected outright; missing trailing items keep their
  // defaults.
  if (array.size() < 3 || array.size() > 5) return std::nullopt;
  HostConfig config;
  if (!read_code(array[0], config.code) || !read_string(array[1], config.did) ||
      !read_string(array[2], config.label)) {
    return std::nullopt;
  }
  if (array.size() > 3 && !read_bool(array[3], config.paste_mode)) return std::nullopt;
  if (array.size() > 4 && !read_string(array[4], config.method)) return std::nullopt;
  return config;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only the quote, the backslash and control bytes are escaped. Bytes from 0x80 up pass through
    // unchanged, so UTF-8 text stays as it was.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

bool make_private_dirs(const std::filesystem::path& dir) {
  // An empty path, such as the parent of a bare file name, needs no folder.
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  // Parents are made first. The parent_path() != dir test stops at a root, whose parent is itself.
  // Example: for /a/b with /a missing, /a is created and then /a/b.
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_private_dirs(dir.parent_path())) return false;
  return platform::make_private_dir(dir);
}

std::optional<HostConfig> parse_config(std::string_view bytes) {
  json::error_code ec;
  // Default options are strict JSON: no comments, no trailing commas, and
  // invalid UTF-8 inside strings is an error.
  const json::value value = json::parse(json::string_view(bytes.data(), bytes.size()), ec);
  if (ec) return std::nullopt;
  if (value.is_object()) {
    // Only objects are scanned, because the positional arrays have no keys.
    if (has_duplicate_top_level_key(bytes)) return std::nullopt;
    return from_object(value.get_object());
  }
  if (value.is_array()) return from_array(value.get_array());
  return std::nullopt;
}

HostConfig load_config(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unopenable file, a read error and invalid contents all give the empty record.
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return {};
  return parse_config(bytes.str()).value_or(HostConfig{});
}

std::string default_label(const EnvLookup& env, const HostNameLookup& host_name) {
  std::string name = "PC";
  if (auto computer = env("COMPUTERNAME"); computer && core::is_valid_utf8(*computer)) {
    name = *computer;
  } else if (auto host = host_name(); host && !host->empty() && core::is_valid_utf8(*host)) {
    name = *host;
  }
  std::string label = "Nimbra Helper \xE2\x80\x94 " + name + " (";
  label += platform::system_name();
  label += ')';
  return label;
}

HostConfig complete_config(HostConfig config, const std::filesystem::path& file,
                           const std::function<std::string()>& new_device_id, const EnvLookup& env,
                           const HostNameLookup& host_name) {
  bool changed = false;
  // Only empty fields are replaced, so a device id already stored in the file survives every
  // start.
  if (config.did.empty()) {
    config.did = new_device_id();
    changed = true;
  }
  if (config.label.empty()) {
    config.label = default_label(env, host_name);
    changed = true;
  }
  // The file is rewritten only when something was filled in, and a failed save is ignored; the
  // returned record is complete either way.
  if (changed) save_config(config, file);
  return config;
}

std::string serialize_config(const HostConfig& config) {
  // The member names and value types match what from_object reads, so for valid UTF-8 strings,
  // parse_config of this output gives back an equal record.
  std::string out = "{\n  \"code\": ";
  if (config.code) {
    append_json_string(out, *config.code);
  } else {
    out += "null";
  }
  out += ",\n  \"did\": ";
  append_json_string(out, config.did);
  out += ",\n  \"label\": ";
  append_json_string(out, config.label);
  out += ",\n  \"paste_mode\": ";
  out += config.paste_mode ? "true" : "false";
  out += ",\n  \"method\": ";
  append_json_string(out, config.method);
  out += "\n}";
  return out;
}

bool save_config(const HostConfig& config, const std::filesystem::path& file) {
  // A file with no folder part has an empty parent, which make_private_dirs accepts without
  // creating anything.
  if (!make_private_dirs(file.parent_path())) return false;
  return platform::replace_file(file, serialize_config(config));
}

std::string relay_url(const EnvLookup& env) {
  // An unset or non-UTF-8 value falls back to the built-in endpoint.
  if (auto url = env("NIMBRA_RELAY"); url && core::is_valid_utf8(*url)) return *url;
  return NIMBRA_DEFAULT_RELAY;
}

bool wayland_session(const EnvLookup& env) {
  // An empty WAYLAND_DISPLAY names no display; clients treat it as unset.
  if (auto display = env("WAYLAND_DISPLAY"); display && !display->empty()) return true;
  // The comparison is between optionals, so an unset XDG_SESSION_TYPE never equals "wayland".
  return env("XDG_SESSION_TYPE") == std::optional<std::string>("wayland");
}

}  // namespace nimbra::shell
