// Hosts the Win32 desktop for the desktop tests and reports what reaches it.
// Commands come one a line on stdin and travel into the loop as events
// posted from the reader thread; each answer is one line on stdout. Texts
// travel hex-encoded (UTF-8 bytes), so any character survives the pipe.
//
//   tray                       build the shell's menu and the icon: "tray 1|0"
//   tooltip HEX                set_tooltip: "ok"
//   text ITEM HEX | enable ITEM 0|1 | check ITEM 0|1     item operations: "ok"
//   input HEXTITLE             input_box: "input HEX" or "input none"
//   message HEXTITLE TYPE DEF  message_box "yesno"/...: "message N"
//   note WORD                  "note WORD" (marks the order of events)
//   burst THREADS N [hold]     threads post N events each: "burst T I" per event;
//                              with "hold" the loop waits for them all first
//   shown ITEM                 the live menu's item: "shown HEX ENABLED CHECKED"
//   dpi                        the thread's DPI awareness: "dpi N" (2: per monitor)
//   quit N [LINGER]            quit(N)
// Menu clicks come back as "click ID". After run() returns: "run N", then
// whether posting still works, from this thread and another:
// "post-after-run 0|1 0|1"; then the desktop is destroyed ("destroyed, post
// 0|1", whether a poster still posts then) and
// the probe stays LINGER ms before it exits with N. A handler entered twice
// prints "reentered".
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "icon/icon.h"
#include "main/menu.h"
#include "tray/win32/win32_desktop.h"
#include "tray/win32/tests/hex.h"

namespace {

using namespace nimbra;
using namespace nimbra::shell;

struct Command {
  std::string line;
};
struct Click {
  std::string id;
};
struct Burst {
  int thread, index;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

using nimbra::shell::win32::testing::hex;
using nimbra::shell::win32::testing::unhex;

std::optional<MenuItem> item_named(const std::string& name) {
  static const std::pair<const char*, MenuItem> names[] = {
      {"status", MenuItem::Status}, {"code", MenuItem::Code},   {"pair", MenuItem::Pair},
      {"unpair", MenuItem::Unpair}, {"paste", MenuItem::Paste}, {"m-ctrlv", MenuItem::MethodCtrlV},
      {"m-unicode", MenuItem::MethodUnicode}, {"quit", MenuItem::Quit}};
  for (auto& [n, item] : names)
    if (name == n) return item;
  return std::nullopt;
}

}  // namespace

int main() {
  auto owned = std::make_unique<win32::Win32Desktop>();
  win32::Win32Desktop& desktop = *owned;
  PostLoopEvent post = desktop.poster();
  int linger_ms = 0;

  auto [click_sender, click_receiver] = base::make_channel<std::string>();
  // Like the shell's menu forwarder: clicks become loop events.
  std::thread([post, receiver = std::move(click_receiver)]() mutable {
    while (auto id = receiver.receive())
      if (!post(LoopEvent(Click{*id}))) return;
  }).detach();

  std::thread([post] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!post(LoopEvent(Command{line}))) return;
    }
  }).detach();

  std::vector<std::thread> producers;
  int depth = 0;
  const int status = desktop.run([&](LoopEvent event) {
    if (++depth > 1) say("reentered");
    if (auto* click = event.get<Click>()) {
      say("click " + click->id);
    } else if (auto* burst = event.get<Burst>()) {
      say("burst " + std::to_string(burst->thread) + " " + std::to_string(burst->index));
    } else if (auto* command = event.get<Command>()) {
      std::istringstream in(command->line);
      std::string verb, a, b, c;
      in >> verb >> a >> b >> c;
      if (verb == "tray") {
        const IconImage image = icon_image();
        const bool ok = desktop.create_tray(image, build_menu(false, false, paste::PasteMethod::CtrlV),
                                            "Nimbra \xE2\x80\x94 starting\xE2\x80\xA6", click_sender);
        say(std::string("tray ") + (ok ? "1" : "0"));
      } else if (verb == "tooltip") {
        desktop.set_tooltip(unhex(a));
        say("ok");
      } else if (verb == "text" || verb == "enable" || verb == "check") {
        const auto item = item_named(a);
        if (!item) {
          say("no item " + a);
        } else {
          if (verb == "text") desktop.set_item_text(*item, unhex(b));
          if (verb == "enable") desktop.set_item_enabled(*item, b == "1");
          if (verb == "check") desktop.set_item_checked(*item, b == "1");
          say("ok");
        }
      } else if (verb == "input") {
        const auto answer = desktop.input_box(unhex(a), "Enter the pairing code shown on your other device:", "");
        say(answer ? "input " + hex(*answer) : "input none");
      } else if (verb == "message") {
        const int answer = desktop.message_box(unhex(a), "Use it anyway?", b, "warning", std::stoi(c));
        say("message " + std::to_string(answer));
      } else if (verb == "note") {
        say("note " + a);
      } else if (verb == "burst") {
        const int threads = std::stoi(a), count = std::stoi(b);
        for (int t = 0; t < threads; ++t)
          producers.emplace_back([post, t, count] {
            for (int i = 0; i < count; ++i)
              if (!post(LoopEvent(Burst{t, i}))) say("refused " + std::to_string(t) + " " + std::to_string(i));
          });
        if (c == "hold") {
          for (auto& p : producers) p.join();
          producers.clear();
        }
      } else if (verb == "shown") {
        const auto item = item_named(a);
        const auto shown = item ? desktop.shown(*item) : std::nullopt;
        say(shown ? "shown " + hex(shown->text) + " " + (shown->enabled ? "1" : "0") + " " + (shown->checked ? "1" : "0")
                  : "shown none");
      } else if (verb == "dpi") {
        say("dpi " + std::to_string(static_cast<int>(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()))));
      } else if (verb == "quit") {
        if (!b.empty()) linger_ms = std::stoi(b);
        desktop.quit(std::stoi(a));
      } else {
        say("unknown " + verb);
      }
    }
    --depth;
  });
  for (auto& p : producers) p.join();
  say("run " + std::to_string(status));
  bool from_thread = true;
  std::thread([&] { from_thread = post(LoopEvent(Command{"note late"})); }).join();
  say(std::string("post-after-run ") + (post(LoopEvent(Command{"note late"})) ? "1" : "0") + " " +
      (from_thread ? "1" : "0"));
  owned.reset();
  say(std::string("destroyed, post ") + (post(LoopEvent(Command{"note late"})) ? "1" : "0"));
  Sleep(static_cast<DWORD>(linger_ms));
  // The reader thread may sit in a blocking read of stdin: leave without
  // waiting for it.
  ExitProcess(static_cast<UINT>(status));
}
