#include <windows.h>

#include <climits>

#include "crypto/random_sources.h"

// Each generator is looked up at run time, so a system that lacks one (older
// Windows has no ProcessPrng; Wine has no bcryptprimitives.dll) falls back
// to the next instead of failing to load the program.

namespace nimbra::core {
namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);
using BCryptGenRandomFn = LONG(WINAPI*)(void*, PUCHAR, ULONG, ULONG);
using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);

constexpr ULONG UseSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
constexpr std::size_t MaxUlong = ULONG_MAX;

// Only from System32: never a DLL of the same name next to the program.
template <class Fn>
Fn system_function(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  FARPROC proc = GetProcAddress(module, name);
  // The module stays loaded for the life of the process.
  return proc ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc)) : nullptr;
}

std::vector<RandomSource> find_sources() {
  std::vector<RandomSource> sources;
  if (auto prng = system_function<ProcessPrngFn>(L"bcryptprimitives.dll", "ProcessPrng")) {
    sources.push_back({"ProcessPrng", [prng](std::span<std::uint8_t> out) {
                         return prng(out.data(), out.size()) != FALSE;
                       }});
  }
  if (auto gen = system_function<BCryptGenRandomFn>(L"bcrypt.dll", "BCryptGenRandom")) {
    sources.push_back({"BCryptGenRandom", [gen](std::span<std::uint8_t> out) {
                         return fill_in_pieces(out, MaxUlong, [gen](std::span<std::uint8_t> piece) {
                           return gen(nullptr, piece.data(), static_cast<ULONG>(piece.size()),
                                      UseSystemPreferredRng) >= 0;
                         });
                       }});
  }
  if (auto gen = system_function<RtlGenRandomFn>(L"advapi32.dll", "SystemFunction036")) {
    sources.push_back({"SystemFunction036", [gen](std::span<std::uint8_t> out) {
                         return fill_in_pieces(out, MaxUlong, [gen](std::span<std::uint8_t> piece) {
                           return gen(piece.data(), static_cast<ULONG>(piece.size())) != FALSE;
                         });
                       }});
  }
  return sources;
}

}  // namespace

const std::vector<RandomSource>& system_random_sources() {
  static const std::vector<RandomSource> sources = find_sources();
  return sources;
}

}  // namespace nimbra::core
