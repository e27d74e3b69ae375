/*
 * Runs run_host end to end against fake sessions and a fake desktop. It covers start-up with and
 * without a stored host.json, the order of session start and tray building, status text and
 * tooltips, the paste jobs handed to the worker, the copy-only decision for Wayland variables, and
 * failure when no tray icon can be made. The RunHost fixture builds HostDeps whose callbacks lead
 * into its own fakes and keep the paste worker's job receiver and posting handle. Tests can then
 * post worker reports themselves and inspect queued jobs after run_host returns. Further tests run
 * the two forwarders on bounded threads and check the helpers' own deadlines.
 */
#include "main/run_host.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "icon/icon.h"
#include "main/forwarders.h"
#include "main/host_platform.h"
#include "main/menu.h"
#include "main/tests/fake_session.h"
#include "main/tests/helpers.h"
#include "paste/tests/bounded.h"
#include "tray/tests/fake_desktop.h"

namespace nimbra::shell {
namespace {

using Kind = session::SessionEvent::Kind;
// The separator that joins the parts of the status line and the tooltips.
const std::string Dot = " \xC2\xB7 ";

class RunHost : public ::testing::Test {
 protected:
  // APPDATA is always set to the temporary folder, which data_dir checks first on both POSIX and
  // Windows, so the config lands under dir/Nimbra where config_file looks.
  HostDeps deps(std::map<std::string, std::string> env) {
    env["APPDATA"] = dir.path().string();
    HostDeps d;
    d.env = testing::env_of(std::move(env));
    d.host_name = [] { return std::optional<std::string>("box"); };
    // A fixed 22-character device id lets the first-start test predict the saved record.
    d.new_device_id = [] { return std::string(22, 'D'); };
    // Every session run_host starts goes through the FakeSessions spawner and is recorded in
    // sessions.spawned and sessions.journal.
    d.start_runtime = [this] { return sessions.spawner(); };
    d.copy_only_session = [](const EnvLookup& env) { return wayland_session(env); };
    // The worker is never run: its job receiver and posting function are kept so the test can read
    // queued jobs afterwards and post reports through worker_post.
    d.start_paste_worker = [this](base::Receiver<paste::PasteJob> jobs, paste::PostReport post) {
      worker_jobs = std::move(jobs);
      worker_post = std::move(post);
    };
    return d;
  }
  std::filesystem::path config_file() const { return dir.path() / "Nimbra" / "host.json"; }

  testing::TempDir dir;
  testing::FakeSessions sessions;
  testing::FakeDesktop desktop;
  // Both stay empty unless run_host starts the paste worker; FirstStartWithoutConfig relies on
  // worker_post being empty in that case.
  base::Receiver<paste::PasteJob> worker_jobs;
  paste::PostReport worker_post;
};

TEST_F(RunHost, FirstStartWithoutConfig) {
  testing::LogTail log;
  // The quit is queued before run_host starts, so the loop ends once it reaches that event after
  // start-up.
  ASSERT_TRUE(event_poster(desktop)(MenuCommand{"quit"}));

  EXPECT_EQ(run_host(desktop, deps({})), 0);

  // Expected record: no code, the generated device id, a label from the host name "box" and the
  // platform's system name, paste off, and an empty method.
  EXPECT_EQ(testing::read_file(config_file()),
            serialize_config({std::nullopt, std::string(22, 'D'),
                              "Nimbra Helper \xE2\x80\x94 box (" + std::string(platform::system_name()) + ")", false,
                              ""}));
  // On Windows permission_bits returns nullopt, so the mode is checked only where the bits exist.
  if (const auto bits = testing::permission_bits(config_file().parent_path())) {
    EXPECT_EQ(*bits, 0700u);
  }
  // With no stored code, no session is spawned.
  EXPECT_TRUE(sessions.spawned.empty());
  EXPECT_TRUE(worker_post) << "the paste worker was not started";

  const IconImage icon = icon_image();
  EXPECT_EQ(desktop.icon, std::vector<std::uint8_t>(icon.begin(), icon.end()));
  const auto expected_menu = build_menu(false, false, paste::PasteMethod::CtrlV);
  ASSERT_EQ(desktop.menu.size(), expected_menu.size());
  for (std::size_t i = 0; i < expected_menu.size(); ++i) {
    EXPECT_EQ(desktop.menu[i].id, expected_menu[i].id);
    EXPECT_EQ(desktop.menu[i].enabled, expected_menu[i].enabled);
    EXPECT_EQ(desktop.menu[i].checked, expected_menu[i].checked);
  }
  // The first tooltip is the start-up text and the second follows once the unpaired state is
  // applied.
  ASSERT_GE(desktop.tooltips.size(), 2u);
  EXPECT_EQ(desktop.tooltips[0], "Nimbra \xE2\x80\x94 starting\xE2\x80\xA6");
  EXPECT_EQ(desktop.tooltips[1], "Nimbra \xE2\x80\x94 not paired");
  EXPECT_EQ(desktop.text[MenuItem::Status], "not paired" + Dot + "paste off");
  EXPECT_EQ(desktop.text[MenuItem::Code], "not paired");
  EXPECT_FALSE(desktop.enabled[MenuItem::Unpair]);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"quit"});
}

// A whole run with a stored code: events travel through the real forwarder
// threads and the worker's posting handle into the loop.
TEST_F(RunHost, StoredCodeSessionEventsPasteAndQuit) {
  // A complete record; the end of the test checks that start-up leaves these exact bytes in the
  // file.
  const std::string stored = R"({"code":"AB12CD","did":"did-1","label":"Lab","paste_mode":true,"method":"unicode"})";
  std::filesystem::create_directories(config_file().parent_path());
  testing::write_file(config_file(), stored);

  bool tray_existed_at_spawn = true;
  // Runs when run_host spawns the session. It records whether the tray menu already existed and
  // queues a Status event on that session's channel.
  sessions.on_spawn = [&](testing::FakeSessions::Spawned& s) {
    tray_existed_at_spawn = !desktop.menu.empty();
    s.events.send({Kind::Status, "linked" + Dot + "1 channel", "", s.id});
  };
  std::vector<std::string> lines;
  // Runs after each handled event and starts the next step: Status sends TextReceived,
  // TextReceived posts a "pasted" worker report, and the report sends a quit click. The status
  // line is recorded after each of the four events, the quit included.
  desktop.after_event = [&](const LoopEvent& posted) {
    lines.push_back(desktop.text[MenuItem::Status]);
    const UiEvent* ui = posted.get<UiEvent>();
    // Everything in the loop arrives through event_poster, so each event must hold a UiEvent.
    ASSERT_NE(ui, nullptr);
    const UiEvent& event = *ui;
    if (const auto* e = std::get_if<session::SessionEvent>(&event)) {
      if (e->kind == Kind::Status) sessions.spawned[0].events.send({Kind::TextReceived, "hi", "peer", e->session});
      if (e->kind == Kind::TextReceived) worker_post({paste::WorkerReport::Kind::PasteResult, "pasted"});
    } else if (std::holds_alternative<paste::WorkerReport>(event)) {
      desktop.clicks.send("quit");
    }
  };

  // NIMBRA_RELAY must reach the spawned session as its relay_url.
  EXPECT_EQ(run_host(desktop, deps({{"NIMBRA_RELAY", "ws://127.0.0.1:1/ws"}})), 0);

  EXPECT_FALSE(tray_existed_at_spawn) << "the session must start before the tray is built";
  ASSERT_EQ(sessions.spawned.size(), 1u);
  EXPECT_EQ(sessions.spawned[0].code, "AB12CD");
  EXPECT_EQ(sessions.spawned[0].did, "did-1");
  EXPECT_EQ(sessions.spawned[0].label, "Lab");
  EXPECT_EQ(sessions.spawned[0].relay_url, "ws://127.0.0.1:1/ws");
  // On quit the session is left and then dropped, in that order, with 101 as the fake session id.
  EXPECT_EQ(sessions.journal, (std::vector<std::string>{"spawn 101", "leave 101", "drop 101"}));
  EXPECT_EQ(testing::read_file(config_file()), stored) << "a complete record is not rewritten at start";

  ASSERT_GE(desktop.tooltips.size(), 2u);
  // Set before any session event, so the tooltip still says connecting.
  EXPECT_EQ(desktop.tooltips[1], "Nimbra" + Dot + "connecting\xE2\x80\xA6" + Dot + "paste on");
  EXPECT_TRUE(desktop.checked[MenuItem::Paste]);
  EXPECT_TRUE(desktop.checked[MenuItem::MethodUnicode]);
  EXPECT_FALSE(desktop.checked[MenuItem::MethodCtrlV]);
  const std::string linked = "linked" + Dot + "1 channel";
  // The Status text replaces connecting; the "pasted" result appears only after the worker report
  // and stays through the quit.
  EXPECT_EQ(lines, (std::vector<std::string>{linked + Dot + "paste on", linked + Dot + "paste on",
                                             linked + Dot + "pasted" + Dot + "paste on",
                                             linked + Dot + "pasted" + Dot + "paste on"}));

  // TextReceived with paste on queues one Single job carrying the text, paste true, and the stored
  // method Unicode.
  auto job = worker_jobs.try_receive();
  ASSERT_TRUE(job);
  const auto* single = std::get_if<paste::Single>(&*job);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->text, "hi");
  EXPECT_TRUE(single->paste);
  EXPECT_EQ(single->method, paste::PasteMethod::Unicode);
}

// Either variable alone makes the session copy-only; the log and the
// status line say so once, and the first result takes the line's place.
class RunHostWayland : public RunHost, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// Runs once per variable; the record stores an empty method, but paste mode is still on.
TEST_P(RunHostWayland, CopiesOnlyAndSaysSoOnce) {
  const auto [name, value] = GetParam();
  std::filesystem::create_directories(config_file().parent_path());
  testing::write_file(config_file(), R"({"code":"AB12CD","did":"did-1","label":"Lab","paste_mode":true,"method":""})");
  testing::LogTail log;
  sessions.on_spawn = [](testing::FakeSessions::Spawned& s) { s.events.send({Kind::TextReceived, "hi", "peer", s.id}); };
  std::vector<std::string> lines;
  // After the text event it posts a "copied" result, and after that report it records the status
  // line and quits, so lines holds exactly one entry.
  desktop.after_event = [&](const LoopEvent& posted) {
    const UiEvent* ui = posted.get<UiEvent>();
    ASSERT_NE(ui, nullptr);
    if (std::holds_alternative<session::SessionEvent>(*ui)) {
      worker_post({paste::WorkerReport::Kind::PasteResult, "copied"});
    } else if (std::holds_alternative<paste::WorkerReport>(*ui)) {
      lines.push_back(desktop.text[MenuItem::Status]);
      desktop.clicks.send("quit");
    }
  };

  EXPECT_EQ(run_host(desktop, deps({{name, value}})), 0);

  const std::string connecting = "connecting\xE2\x80\xA6";
  ASSERT_GE(desktop.tooltips.size(), 2u);
  // The copy-only notice sits between connecting and paste on before any result arrives.
  EXPECT_EQ(desktop.tooltips[1], "Nimbra" + Dot + connecting + Dot + "wayland session: copy only" + Dot + "paste on");
  // The "copied" result takes the place where the copy-only notice stood.
  EXPECT_EQ(lines, std::vector<std::string>{connecting + Dot + "copied" + Dot + "paste on"});
  const auto messages = log.messages();
  ASSERT_FALSE(messages.empty());
  // The notice is the first log message and is logged exactly once.
  EXPECT_EQ(messages.front(), "wayland session: copy only");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "wayland session: copy only"), 1);
  auto job = worker_jobs.try_receive();
  ASSERT_TRUE(job);
  const auto* single = std::get_if<paste::Single>(&*job);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->text, "hi");
  // The job is still queued, but with paste false, so the text is only copied.
  EXPECT_FALSE(single->paste) << "a paste was asked for on a Wayland session";
}

// Each instance is named after its variable, for example WAYLAND_DISPLAY.
INSTANTIATE_TEST_SUITE_P(Variables, RunHostWayland,
                         ::testing::Values(std::pair<std::string, std::string>{"WAYLAND_DISPLAY", "wayland-0"},
                                           std::pair<std::string, std::string>{"XDG_SESSION_TYPE", "wayland"}),
                         [](const auto& info) { return info.param.first; });

// The Windows host asks no such question: the variables, which Wine passes
// on from a Linux session, change nothing there.
TEST_F(RunHost, WithoutACopyOnlyCheckTheWaylandVariablesChangeNothing) {
  std::filesystem::create_directories(config_file().parent_path());
  testing::write_file(config_file(), R"({"code":"AB12CD","did":"did-1","label":"Lab","paste_mode":true,"method":""})");
  testing::LogTail log;
  sessions.on_spawn = [](testing::FakeSessions::Spawned& s) { s.events.send({Kind::TextReceived, "hi", "peer", s.id}); };
  desktop.after_event = [&](const LoopEvent& posted) {
    const UiEvent* ui = posted.get<UiEvent>();
    ASSERT_NE(ui, nullptr);
    if (std::holds_alternative<session::SessionEvent>(*ui)) desktop.clicks.send("quit");
  };
  // Both variables are set, but copy_only_session is null, so no copy-only check is made.
  HostDeps d = deps({{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}});
  d.copy_only_session = nullptr;

  EXPECT_EQ(run_host(desktop, std::move(d)), 0);

  const auto messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "wayland session: copy only"), 0);
  auto job = worker_jobs.try_receive();
  ASSERT_TRUE(job);
  const auto* single = std::get_if<paste::Single>(&*job);
  ASSERT_NE(single, nullptr);
  // Without the check, paste mode on gives a job with paste true.
  EXPECT_TRUE(single->paste);
}

TEST_F(RunHost, NoTrayIconEndsStartUp) {
  // The fake desktop fails to create the tray icon.
  desktop.tray_ok = false;
  ASSERT_TRUE(event_poster(desktop)(MenuCommand{"quit"}));
  // run_host must return nonzero, and quit_status stays empty because the loop never ran.
  EXPECT_NE(run_host(desktop, deps({})), 0);
  EXPECT_FALSE(desktop.quit_status()) << "the loop must not run without an icon";
}

struct Recorder {
  std::vector<UiEvent> posted;
  std::size_t accept = SIZE_MAX;  // posts after this many fail, as after the loop ended
  PostEvent post() {
    return [this](UiEvent event) {
      // With accept 1, the first post is stored and the second returns false, as a post into an
      // ended loop would.
      if (posted.size() >= accept) return false;
      posted.push_back(std::move(event));
      return true;
    };
  }
};

TEST(Forwarders, SessionEventsKeepOrderAndStopWhenClosedOrLoopGone) {
  // SIZE_MAX accepts every post; 1 makes the second post fail, which must stop the forwarder
  // early.
  for (const std::size_t accept : {std::size_t{SIZE_MAX}, std::size_t{1}}) {
    auto [sender, receiver] = base::make_channel<session::SessionEvent>();
    for (const char* text : {"one", "two", "three"}) sender.send({Kind::Status, text, "", 7});
    // Resetting the sender closes the channel, so the forwarder sees the end after draining the
    // three queued events.
    sender.reset();
    Recorder recorder;
    recorder.accept = accept;
    // Returns once the channel is closed or posting fails; the thread only
    // keeps a forwarder that does neither from hanging the test.
    auto events = std::make_shared<base::Receiver<session::SessionEvent>>(std::move(receiver));
    bounded::Thread([&, events] { session_forwarder(std::move(*events), recorder.post()); })
        .join_within(std::chrono::seconds(10), "session_forwarder to return");
    std::vector<std::string> texts;
    for (const auto& event : recorder.posted) texts.push_back(std::get<session::SessionEvent>(event).text);
    const std::vector<std::string> expected =
        accept == 1 ? std::vector<std::string>{"one"} : std::vector<std::string>{"one", "two", "three"};
    EXPECT_EQ(texts, expected);
  }
}

TEST(Forwarders, MenuClicksBecomeCommands) {
  for (const std::size_t accept : {std::size_t{SIZE_MAX}, std::size_t{1}}) {
    // Each click id sent on the channel must come out as a MenuCommand with the same id, in order.
    auto [sender, receiver] = base::make_channel<std::string>();
    sender.send("paste");
    sender.send("quit");
    sender.reset();
    Recorder recorder;
    recorder.accept = accept;
    auto clicks = std::make_shared<base::Receiver<std::string>>(std::move(receiver));
    bounded::Thread([&, clicks] { menu_forwarder(std::move(*clicks), recorder.post()); })
        .join_within(std::chrono::seconds(10), "menu_forwarder to return");
    std::vector<std::string> ids;
    for (const auto& event : recorder.posted) ids.push_back(std::get<MenuCommand>(event).id);
    const std::vector<std::string> expected =
        accept == 1 ? std::vector<std::string>{"paste"} : std::vector<std::string>{"paste", "quit"};
    EXPECT_EQ(ids, expected);
  }
}

// The test helpers' own deadlines, scaled down.
TEST(TestDeadlines, AFakeLoopNobodyQuitsEndsAtItsLimit) {
  testing::FakeDesktop desktop;
  // A 100 ms limit instead of the fake loop's normal deadline, so the test ends quickly.
  desktop.run_limit = std::chrono::milliseconds(100);
  ASSERT_TRUE(event_poster(desktop)(MenuCommand{"one"}));
  int handled = 0, status = 0;
  // The fake reports a nonfatal failure naming the limit and the count of handled events, then
  // returns -1.
  EXPECT_NONFATAL_FAILURE(status = desktop.run([&](LoopEvent) { ++handled; }),
                          "no quit within 100 ms; 1 events handled");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(handled, 1);
}

// The thread polls a flag that nothing sets, so join_within must give up at its 100 ms deadline.
void join_a_stuck_thread() {
  std::atomic<bool> never{false};
  bounded::Thread stuck([&] {
    while (!never) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  stuck.join_within(std::chrono::milliseconds(100), "a thread that never ends");
}

TEST(TestDeadlinesDeathTest, AThreadStillRunningAtItsDeadlineEndsTheProgramSayingWhy) {
  // Giving up ends the whole process with exit code 1 and a message naming the wait.
  EXPECT_EXIT(join_a_stuck_thread(), ::testing::ExitedWithCode(1),
              "gave up after 100 ms waiting for a thread that never ends");
}

}  // namespace
}  // namespace nimbra::shell
