// What the shell needs from the operating system, and nothing more: one
// implementation per system in posix/ and win32/, picked by CMake. The
// portable shell (config.cpp, log.cpp) builds texts and decides; these only
// carry out the system calls. Everything crossing here is UTF-8 or a
// std::filesystem::path, never the system's own narrow code page.
//
// Also defined by the platform files: process_env, system_host_name and
// data_dir, declared in main/config.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nimbra::shell::platform {

// The system's name as the default label ends with it: "Linux", "Windows".
std::string_view system_name();

// Creates one folder, private to the user where the system has such a thing
// (0700 on POSIX). True when it exists afterwards, made by us or not.
bool make_private_dir(const std::filesystem::path& dir);

// Replaces `file` with `bytes`. They go to a temporary file in the same
// folder first, which is written completely and flushed to disk before it
// is moved over `file`; on any failure the temporary is removed and `file`
// is left as it was. The file is private to the user (0600 on POSIX).
bool replace_file(const std::filesystem::path& file, std::string_view bytes);

// Appends `bytes` to `file` in a single write, creating the file (private to
// the user) when missing, and closes it again so other programs may read,
// rename or delete it between lines. The file's size right after the write,
// or nothing when the bytes were not all written.
std::optional<std::uint64_t> append_to_file(const std::filesystem::path& file, std::string_view bytes);

// The file's size now, or nothing when it cannot be read.
std::optional<std::uint64_t> file_size(const std::filesystem::path& file);

// Moves `from` to `to`, replacing whatever is at `to`.
bool move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nimbra::shell::platform
