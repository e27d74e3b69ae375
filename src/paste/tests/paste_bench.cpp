// What a paste costs beyond its fixed waits, on the recording fake and on a
// real X server, and how fast typing runs against its 3 ms per character.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "paste/paste.h"
#include "paste/tests/fake_platform.h"
#include "paste/tests/forwarding_platform.h"
#include "paste/x11/platform.h"

namespace nimbra::paste {
namespace {

std::string text_of(std::size_t chars) {
  std::string out;
  const char32_t pattern[] = U"Hello, w\u00f6rld \u20ac ";
  for (std::size_t i = 0; out.size() < 4 * chars && i < chars; ++i) {
    const char32_t cp = pattern[i % (std::size(pattern) - 1)];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The fake's waits are virtual, so all measured time is the engine's own.
void BM_CtrlVPaste_Fake(benchmark::State& state) {
  const auto text = text_of(1000);
  testing::FakePlatform p;
  p.record = false;
  p.clipboard = "user";
  for (auto _ : state) benchmark::DoNotOptimize(paste_text(p, text, PasteMethod::CtrlV, true));
}
BENCHMARK(BM_CtrlVPaste_Fake)->Unit(benchmark::kMicrosecond);

void BM_TypeUnicode1000_Fake(benchmark::State& state) {
  const auto text = text_of(1000);
  testing::FakePlatform p;
  p.record = false;
  for (auto _ : state) type_unicode(p, text);
}
BENCHMARK(BM_TypeUnicode1000_Fake)->Unit(benchmark::kMicrosecond);

std::unique_ptr<PastePlatform>& x11_platform() {
  static std::unique_ptr<PastePlatform> p = x11::make_x11_platform();
  return p;
}

// The real backend with the fixed waits skipped: what remains is the
// clipboard round trips, the target checks and the key injection.
void BM_CtrlVPaste_X11(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display");
    return;
  }
  const auto text = text_of(1000);
  testing::ForwardingPlatform no_waits(*x11_platform(), [](std::uint32_t) {});
  // The first paste connects and starts the accessibility client, once per
  // process; that is start-up, not per-paste cost.
  (void)paste_text(no_waits, text, PasteMethod::CtrlV, true);
  for (auto _ : state) {
    if (paste_text(no_waits, text, PasteMethod::CtrlV, true) != outcome::Pasted) state.SkipWithError("not pasted");
  }
}
BENCHMARK(BM_CtrlVPaste_X11)->Unit(benchmark::kMillisecond)->Iterations(20);

// Real waits included: compare the time per character with 3 ms.
void BM_TypeUnicodePerChar_X11(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display");
    return;
  }
  const auto text = text_of(100);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) type_unicode(*x11_platform(), text);
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  state.counters["ms_per_char"] = spent.count() / (static_cast<double>(state.iterations()) * 100.0);
}
BENCHMARK(BM_TypeUnicodePerChar_X11)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace nimbra::paste

BENCHMARK_MAIN();
