/*
 * Drives the shell's event_handler through a fixture that wires a ShellState to fake sessions, a
 * fake desktop, a temporary host.json and two channels, then checks menu text, tooltip, saved
 * config, spawned sessions and paste jobs. Each test must call start() first: it fills the state
 * as start-up would, spawns session 101 when the config holds a code, creates the tray and
 * refreshes the display once. Tests then feed menu clicks, session events tagged with a spawned id
 * and worker reports, drain the job receiver and read host.json back. The desktop's tooltips list
 * grows on every refresh, so a test records its size to prove a step left the display alone.
 */
#include <gtest/gtest.h>

#include "main/shell.h"
#include "main/tests/fake_session.h"
#include "main/tests/helpers.h"
#include "main/menu.h"
#include "tray/tests/fake_desktop.h"

namespace nimbra::shell {
namespace {

using Kind = session::SessionEvent::Kind;
using paste::PasteMethod;

// Separator placed between the parts of the status text and tooltip; the expected strings below
// are built by joining parts with it.
const std::string Dot = " \xC2\xB7 ";
const std::string Connecting = "connecting\xE2\x80\xA6";
const std::string NotPairedTip = "Nimbra \xE2\x80\x94 not paired";
const std::string RelayUrl = "ws://relay.test/ws";

// A config with a code, so start() spawns a session; the default method setting maps to
// PasteMethod::CtrlV.
HostConfig paired_config(bool paste_mode = false, std::string method = "ctrlv") {
  return HostConfig{"AB12CD", "did-1", "Lab", paste_mode, std::move(method)};
}

class Handler : public ::testing::Test {
 protected:
  // Brings the state to where start-up leaves it.
  void start(HostConfig config) {
    // The config file lives in the per-test TempDir, so saved() sees only what this test wrote.
    state.config_file = dir.path() / "host.json";
    // Every spawned session gets its relay_url from this lookup, which PairWithNewCode compares
    // with RelayUrl.
    state.env = testing::env_of({{"NIMBRA_RELAY", RelayUrl}});
    state.spawn = sessions.spawner();
    // The test keeps the receiving end of both channels: jobs lets sent_jobs() see what the shell
    // asked the paste worker to do, and events shows what a spawned session forwarded.
    auto [job_sender, job_receiver] = base::make_channel<paste::PasteJob>();
    state.jobs = std::move(job_sender);
    jobs = std::move(job_receiver);
    auto [event_sender, event_receiver] = base::make_channel<session::SessionEvent>();
    state.events = std::move(event_sender);
    events = std::move(event_receiver);
    state.paste_on = config.paste_mode;
    state.method_setting = paste::method_from_setting(config.method);
    state.config = std::move(config);
    // The session is spawned before the tray exists, so with a code the journal already reads
    // spawn 101 when a test begins.
    if (state.config.code) start_session(state, *state.config.code);
    // The status starts as the connecting text when a code is set, otherwise not paired, with no
    // last outcome yet.
    state.tray_status = {state.config.code ? Connecting : "not paired", state.config.code, std::nullopt};
    // The click receiver is dropped at once; tests inject clicks through click() instead.
    auto [clicks, ignored] = base::make_channel<std::string>();
    desktop.create_tray({}, build_menu(state.config.code.has_value(), state.paste_on, state.method_setting), "",
                        clicks);
    refresh_display(state, desktop);
  }

  // Menu ids are matched exactly: QuitAndUnknownCommands shows that "Quit" and "pair " do nothing.
  void click(const std::string& id) { event_handler(state, desktop, MenuCommand{id}); }

  // An event from the session that was started `index`-th (0 = the first).
  void from_session(std::size_t index, Kind kind, std::string text) {
    // The id comes from the spawned record, so after a re-pair index 0 names the replaced session
    // whose events must be ignored.
    event_handler(state, desktop, session::SessionEvent{kind, std::move(text), "", sessions.spawned.at(index).id});
  }

  void report(std::string_view outcome) {
    // Stands in for the paste worker finishing a job; the outcome becomes the last outcome in the
    // status.
    event_handler(state, desktop, paste::WorkerReport{paste::WorkerReport::Kind::PasteResult, outcome});
  }

  // Drains every job sent since the previous call, so each call sees only new jobs.
  std::vector<paste::PasteJob> sent_jobs() {
    std::vector<paste::PasteJob> out;
    while (auto job = jobs.try_receive()) out.push_back(std::move(*job));
    return out;
  }

  // Returns nullopt when host.json is absent, which tests use to prove nothing was saved; when
  // present, the file must also equal the serialized in-memory config byte for byte.
  std::optional<HostConfig> saved() const {
    auto bytes = testing::read_file(state.config_file);
    if (!bytes) return std::nullopt;
    EXPECT_EQ(*bytes, serialize_config(state.config)) << "host.json differs from the record";
    return parse_config(*bytes);
  }

  testing::TempDir dir;
  testing::FakeSessions sessions;
  testing::FakeDesktop desktop;
  base::Receiver<paste::PasteJob> jobs;
  base::Receiver<session::SessionEvent> events;
  // Declared after sessions, so it is destroyed first: handles it holds append drop to
  // sessions.journal while that vector still exists.
  ShellState state;
};

void expect_single(const paste::PasteJob& job, const std::string& text, bool paste, PasteMethod method) {
  // A Batch job fails here; ASSERT in a void helper returns only from the helper, so the calling
  // test goes on.
  const auto* single = std::get_if<paste::Single>(&job);
  ASSERT_NE(single, nullptr) << "expected a Single job";
  EXPECT_EQ(single->text, text);
  EXPECT_EQ(single->paste, paste);
  EXPECT_EQ(single->method, method);
}

TEST_F(Handler, PairWithNewCode) {
  start(HostConfig{std::nullopt, "did-1", "Lab", false, ""});
  EXPECT_EQ(desktop.text[MenuItem::Status], "not paired" + Dot + "paste off");
  testing::LogTail log;
  // Lower case, the hyphen and the space are normalized away into AB12CD, a six-character code.
  desktop.input_answers = {"ab-12 cd"};

  click("pair");

  ASSERT_EQ(desktop.inputs.size(), 1u);
  EXPECT_EQ(desktop.inputs[0].title, "Nimbra Host");
  EXPECT_EQ(desktop.inputs[0].message, "Enter the pairing code shown on your other device:");
  EXPECT_EQ(desktop.inputs[0].default_input, "");
  EXPECT_TRUE(desktop.messages.empty()) << "a six-character code needs no warning";
  // The log line carries the length of the entered code, not the code.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"pair entered len 6"});
  ASSERT_EQ(sessions.spawned.size(), 1u);
  EXPECT_EQ(sessions.spawned[0].code, "AB12CD");
  EXPECT_EQ(sessions.spawned[0].did, "did-1");
  EXPECT_EQ(sessions.spawned[0].label, "Lab");
  EXPECT_EQ(sessions.spawned[0].relay_url, RelayUrl);
  EXPECT_EQ(saved()->code, "AB12CD");
  EXPECT_EQ(desktop.text[MenuItem::Status], Connecting + Dot + "paste off");
  EXPECT_EQ(desktop.text[MenuItem::Code], "Code AB12CD");
  EXPECT_TRUE(desktop.enabled[MenuItem::Unpair]);
  EXPECT_EQ(desktop.tooltip, "Nimbra" + Dot + Connecting + Dot + "paste off");

  // The session it was handed reports back through the shell's channel.
  sessions.spawned[0].events.send({Kind::Status, "linked", "", sessions.spawned[0].id});
  // The shell handed the session the sender of its own event channel, so the event arrives on the
  // receiver start() kept.
  auto forwarded = events.try_receive();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->text, "linked");
}

TEST_F(Handler, ShortCodeWarningLoop) {
  start(HostConfig{std::nullopt, "did-1", "Lab", true, ""});
  testing::LogTail log;
  desktop.input_answers = {"abcde", "abcde"};
  desktop.message_answers = {0, 1};  // "No", then "Yes"

  click("pair");

  ASSERT_EQ(desktop.inputs.size(), 2u) << "'No' must reopen the code dialog";
  // After a refusal the dialog reopens empty instead of offering the rejected code again.
  EXPECT_EQ(desktop.inputs[1].default_input, "");
  ASSERT_EQ(desktop.messages.size(), 2u);
  for (const auto& message : desktop.messages) {
    EXPECT_EQ(message.title, "Short code");
    EXPECT_EQ(message.message,
              "Short codes are safe against eavesdropping (SPAKE2 gives one guess per attempt), but a stranger "
              "nearby could try live guesses.\n\nUse it anyway?");
    EXPECT_EQ(message.dialog_type, "yesno");
    EXPECT_EQ(message.icon_type, "warning");
    EXPECT_EQ(message.default_button, 0);
  }
  // Only the accepted entry is logged; the refused one leaves no line.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"pair entered len 5"});
  ASSERT_EQ(sessions.spawned.size(), 1u);
  EXPECT_EQ(sessions.spawned[0].code, "ABCDE");
}

TEST_F(Handler, ShortCodeRefusedThenCancelled) {
  start(HostConfig{std::nullopt, "did-1", "Lab", false, ""});
  testing::LogTail log;
  // Three characters bring the warning, refused with 0; the second dialog is cancelled, which ends
  // pairing with nothing spawned, logged or saved.
  desktop.input_answers = {"abc", std::nullopt};
  desktop.message_answers = {0};
  click("pair");
  EXPECT_EQ(desktop.inputs.size(), 2u);
  EXPECT_TRUE(sessions.spawned.empty());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(std::filesystem::exists(state.config_file));
}

// One answer to the pairing dialog that must leave the current pairing untouched; name becomes the
// test's suffix.
struct UnchangedCase {
  const char* name;
  std::optional<std::string> answer;
};

class PairDialogChangesNothing : public Handler, public ::testing::WithParamInterface<UnchangedCase> {};

TEST_P(PairDialogChangesNothing, NoSessionNoSaveNoLogNoRefresh) {
  start(paired_config());
  // Even after the session ended for "connected elsewhere", the same code
  // is not started again.
  from_session(0, Kind::SessionEnded, "this device connected elsewhere");
  // With host.json removed, any save would show up as the file reappearing.
  std::filesystem::remove(state.config_file);
  const std::size_t refreshes = desktop.tooltips.size();
  testing::LogTail log;
  desktop.input_answers = {GetParam().answer};

  click("pair");

  EXPECT_EQ(desktop.inputs.size(), 1u);
  // Only the start-up spawn: no leave, drop or second spawn happened.
  EXPECT_EQ(sessions.journal, std::vector<std::string>{"spawn 101"});
  EXPECT_TRUE(desktop.messages.empty());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(std::filesystem::exists(state.config_file)) << "nothing may be saved";
  EXPECT_EQ(desktop.tooltips.size(), refreshes) << "the display must not be refreshed";
  EXPECT_EQ(state.config.code, "AB12CD");
}

// Cancel, inputs that normalize to nothing, the invalid_utf8_only bytes and the current code
// written differently all keep the pairing as it was.
INSTANTIATE_TEST_SUITE_P(Answers, PairDialogChangesNothing,
                         ::testing::Values(UnchangedCase{"cancelled", std::nullopt},
                                           UnchangedCase{"only_hyphens", "---"},
                                           UnchangedCase{"only_spaces", "     "},
                                           UnchangedCase{"invalid_utf8_only", "\xFF\xFE"},
                                           UnchangedCase{"same_code_other_spelling", " ab 12-cd "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handler, NewCodeReplacesRunningSessionKeepingQueueAndOutcome) {
  start(paired_config());
  // With pasting off the text is queued; the report then sets the last outcome.
  from_session(0, Kind::TextReceived, "queued one");
  report("copied");
  desktop.input_answers = {"ZZ99YY"};

  click("pair");

  // The old handle is told to leave and destroyed before the new session is spawned.
  EXPECT_EQ(sessions.journal, (std::vector<std::string>{"spawn 101", "leave 101", "drop 101", "spawn 102"}));
  EXPECT_EQ(saved()->code, "ZZ99YY");
  // Queue and last outcome survive re-pairing, so 1 queued still shows while the new session
  // connects.
  EXPECT_EQ(desktop.text[MenuItem::Status], Connecting + Dot + "1 queued" + Dot + "paste off");
  EXPECT_EQ(desktop.text[MenuItem::Code], "Code ZZ99YY");
  ASSERT_EQ(state.paste_queue.size(), 1u);
  EXPECT_EQ(state.tray_status.last_outcome, "copied");
}

TEST_F(Handler, UnpairDiscardsQueueAndIgnoresStragglers) {
  start(paired_config());
  // With pasting off each text is queued and also sent as a copy job, hence three jobs.
  for (const char* text : {"a", "b", "c"}) from_session(0, Kind::TextReceived, text);
  report("copied");
  EXPECT_EQ(sent_jobs().size(), 3u);

  click("unpair");

  EXPECT_EQ(sessions.journal, (std::vector<std::string>{"spawn 101", "leave 101", "drop 101"}));
  // Unpairing saves a config with no code.
  EXPECT_EQ(saved()->code, std::nullopt);
  EXPECT_EQ(desktop.text[MenuItem::Status], "not paired" + Dot + "paste off");
  EXPECT_EQ(desktop.text[MenuItem::Code], "not paired");
  EXPECT_FALSE(desktop.enabled[MenuItem::Unpair]);
  EXPECT_EQ(desktop.tooltip, NotPairedTip);

  // Late events of the session that was told to leave change nothing.
  const std::size_t refreshes = desktop.tooltips.size();
  // These events carry id 101 after its handle was dropped; none may send a job or refresh the
  // display.
  from_session(0, Kind::Status, "linked");
  from_session(0, Kind::TextReceived, "late text");
  from_session(0, Kind::SessionEnded, "code expired");
  EXPECT_TRUE(sent_jobs().empty());
  EXPECT_EQ(desktop.tooltips.size(), refreshes);
  EXPECT_EQ(desktop.text[MenuItem::Status], "not paired" + Dot + "paste off");

  // Nothing is left to paste when pasting comes back on.
  click("paste");
  // Unpairing emptied the queue, so turning pasting on has no Batch to send.
  EXPECT_TRUE(sent_jobs().empty());
}

TEST_F(Handler, StragglerFromReplacedSessionIsIgnored) {
  start(paired_config(true));
  desktop.input_answers = {"ZZ99YY"};
  click("pair");
  // Session 0 was replaced by 102, so its status and text are dropped and the status stays at the
  // connecting text set by re-pairing.
  from_session(0, Kind::Status, "old status");
  from_session(0, Kind::TextReceived, "old text");
  EXPECT_EQ(state.tray_status.status, Connecting);
  EXPECT_TRUE(sent_jobs().empty());

  from_session(1, Kind::Status, "new status");
  from_session(1, Kind::TextReceived, "new text");
  EXPECT_EQ(desktop.text[MenuItem::Status], "new status" + Dot + "paste on");
  const auto jobs_now = sent_jobs();
  ASSERT_EQ(jobs_now.size(), 1u);
  // With pasting on, a text from the current session becomes a Single job with paste true and the
  // chosen method.
  expect_single(jobs_now[0], "new text", true, PasteMethod::CtrlV);
}

TEST_F(Handler, TextsArePastedOrQueuedAndCopied) {
  start(paired_config(true, "unicode"));
  const std::size_t refreshes = desktop.tooltips.size();
  from_session(0, Kind::TextReceived, "hello");
  auto sent = sent_jobs();
  ASSERT_EQ(sent.size(), 1u);
  expect_single(sent[0], "hello", true, PasteMethod::Unicode);
  EXPECT_EQ(desktop.tooltips.size(), refreshes) << "a received text waits for its paste result";

  click("paste");  // off
  EXPECT_FALSE(saved()->paste_mode);
  EXPECT_TRUE(sent_jobs().empty()) << "switching off sends nothing";
  // 51 texts with pasting off: each goes out as a copy-only job and is queued, but the queue keeps
  // only the newest 50.
  for (int i = 1; i <= 51; ++i) from_session(0, Kind::TextReceived, "t" + std::to_string(i));
  sent = sent_jobs();
  ASSERT_EQ(sent.size(), 51u);
  for (int i = 0; i < 51; ++i) expect_single(sent[i], "t" + std::to_string(i + 1), false, PasteMethod::Unicode);
  report("copied");
  // While the queue is not empty its count shows where the last outcome would be.
  EXPECT_EQ(desktop.text[MenuItem::Status], Connecting + Dot + "50 queued" + Dot + "paste off");

  // The method chosen while pasting is off is the one the later Batch uses.
  click("m-ctrlv");
  click("paste");  // on: the last 50, oldest first, with the method chosen now
  EXPECT_TRUE(saved()->paste_mode);
  sent = sent_jobs();
  ASSERT_EQ(sent.size(), 1u);
  // The queue goes out as one Batch, oldest first; t1 was dropped when t51 arrived.
  const auto* batch = std::get_if<paste::Batch>(&sent[0]);
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->texts.size(), 50u);
  EXPECT_EQ(batch->texts.front(), "t2");
  EXPECT_EQ(batch->texts.back(), "t51");
  EXPECT_EQ(batch->method, PasteMethod::CtrlV);
  // The batch emptied the queue, so the last outcome, copied, shows again.
  EXPECT_EQ(desktop.text[MenuItem::Status], Connecting + Dot + "copied" + Dot + "paste on");

  // A QueuedPasted report carries no text; its outcome shows as queued pasted.
  event_handler(state, desktop, paste::WorkerReport{paste::WorkerReport::Kind::QueuedPasted, {}});
  EXPECT_EQ(desktop.text[MenuItem::Status], Connecting + Dot + "queued pasted" + Dot + "paste on");
  EXPECT_EQ(desktop.tooltip, "Nimbra" + Dot + Connecting + Dot + "queued pasted" + Dot + "paste on");
}

// Keys cannot be trusted to arrive: every text only goes to the clipboard,
// with pasting on or off, and nothing waits for a batch that would send keys.
class CopyOnly : public Handler, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyOnly, NeverAsksForKeysNorQueues) {
  const bool paste_mode = GetParam();
  // Set before start(), which does not assign copy_only, so the setting holds for the whole test.
  state.copy_only = true;
  start(paired_config(paste_mode, "unicode"));
  from_session(0, Kind::TextReceived, "one");
  from_session(0, Kind::TextReceived, "two");
  auto sent = sent_jobs();
  ASSERT_EQ(sent.size(), 2u);
  // Paste stays false even when paste mode is on.
  expect_single(sent[0], "one", false, PasteMethod::Unicode);
  expect_single(sent[1], "two", false, PasteMethod::Unicode);
  report("copied");
  EXPECT_EQ(desktop.text[MenuItem::Status], Connecting + Dot + "copied" + Dot + (paste_mode ? "paste on" : "paste off"));

  // Toggling twice covers both directions; nothing was queued, so neither direction sends a Batch.
  click("paste");
  click("paste");
  EXPECT_TRUE(sent_jobs().empty()) << "switching pasting sent a job";
}

INSTANTIATE_TEST_SUITE_P(PasteMode, CopyOnly, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "PasteOn" : "PasteOff"); });

TEST_F(Handler, PastingOnWithEmptyQueueSendsNothing) {
  start(paired_config(false));
  click("paste");
  EXPECT_TRUE(sent_jobs().empty());
  EXPECT_TRUE(state.paste_on);
  EXPECT_EQ(desktop.text[MenuItem::Status], Connecting + Dot + "paste on");
}

TEST_F(Handler, ChoosingMethod) {
  start(paired_config(true, "Unicode"));  // not exactly "unicode": Ctrl+V
  EXPECT_TRUE(desktop.checked[MenuItem::MethodCtrlV]);
  EXPECT_FALSE(desktop.checked[MenuItem::MethodUnicode]);
  const std::size_t refreshes = desktop.tooltips.size();

  click("m-unicode");
  EXPECT_FALSE(desktop.checked[MenuItem::MethodCtrlV]);
  EXPECT_TRUE(desktop.checked[MenuItem::MethodUnicode]);
  // The method is saved by its lowercase setting name.
  EXPECT_EQ(saved()->method, "unicode");
  from_session(0, Kind::TextReceived, "x");

  click("m-ctrlv");
  click("m-ctrlv");  // already chosen: stays chosen
  EXPECT_TRUE(desktop.checked[MenuItem::MethodCtrlV]);
  EXPECT_FALSE(desktop.checked[MenuItem::MethodUnicode]);
  EXPECT_EQ(saved()->method, "ctrlv");
  from_session(0, Kind::TextReceived, "y");

  const auto sent = sent_jobs();
  ASSERT_EQ(sent.size(), 2u);
  // Each text uses the method in effect when it arrived.
  expect_single(sent[0], "x", true, PasteMethod::Unicode);
  expect_single(sent[1], "y", true, PasteMethod::CtrlV);
  EXPECT_EQ(desktop.tooltips.size(), refreshes) << "the method is not part of the display";
}

TEST_F(Handler, SessionEndedForgetsPairingUnlessConnectedElsewhere) {
  start(paired_config());
  report("pasted");
  // Any end reason other than connected elsewhere drops the handle without leave, clears and saves
  // the code, and shows the reason as status while the tooltip falls back to not paired.
  from_session(0, Kind::SessionEnded, "code expired");
  EXPECT_EQ(sessions.journal, (std::vector<std::string>{"spawn 101", "drop 101"})) << "no Leave to an ended session";
  EXPECT_EQ(saved()->code, std::nullopt);
  // The last outcome reported before the end is kept.
  EXPECT_EQ(desktop.text[MenuItem::Status], "code expired" + Dot + "pasted" + Dot + "paste off");
  EXPECT_EQ(desktop.text[MenuItem::Code], "not paired");
  EXPECT_FALSE(desktop.enabled[MenuItem::Unpair]);
  EXPECT_EQ(desktop.tooltip, NotPairedTip);
}

TEST_F(Handler, ConnectedElsewhereKeepsCodeAndSession) {
  start(paired_config());
  // With host.json removed, a save would show up as the file reappearing.
  std::filesystem::remove(state.config_file);
  from_session(0, Kind::SessionEnded, "this device connected elsewhere");
  EXPECT_EQ(sessions.journal, std::vector<std::string>{"spawn 101"});
  EXPECT_FALSE(std::filesystem::exists(state.config_file)) << "nothing changed, nothing to save";
  EXPECT_EQ(desktop.text[MenuItem::Code], "Code AB12CD");
  EXPECT_TRUE(desktop.enabled[MenuItem::Unpair]);
  EXPECT_EQ(desktop.tooltip, "Nimbra" + Dot + "this device connected elsewhere" + Dot + "paste off");

  click("unpair");  // the held sender is told to leave, harmlessly
  EXPECT_EQ(sessions.journal, (std::vector<std::string>{"spawn 101", "leave 101", "drop 101"}));
}

TEST_F(Handler, StatusAndPasteResultsDriveDisplay) {
  start(paired_config(true));
  // A status text may contain the separator itself; it is shown as received.
  from_session(0, Kind::Status, "linked" + Dot + "1 channel");
  report("pasted");
  EXPECT_EQ(desktop.text[MenuItem::Status], "linked" + Dot + "1 channel" + Dot + "pasted" + Dot + "paste on");
  report("password field \xE2\x80\x94 copied");
  EXPECT_EQ(desktop.tooltip,
            "Nimbra" + Dot + "linked" + Dot + "1 channel" + Dot + "password field \xE2\x80\x94 copied" + Dot +
                "paste on");
}

TEST_F(Handler, QuitAndUnknownCommands) {
  start(paired_config());
  testing::LogTail log;
  const std::size_t refreshes = desktop.tooltips.size();
  // Commands are case-sensitive and exact; these three do nothing, not even a refresh.
  click("Quit");
  click("");
  click("pair ");
  EXPECT_FALSE(desktop.quit_status());
  EXPECT_TRUE(desktop.inputs.empty());
  EXPECT_EQ(desktop.tooltips.size(), refreshes);
  EXPECT_EQ(sessions.journal, std::vector<std::string>{"spawn 101"});

  // quit tells the session to leave, drops it, logs quit and ends the desktop loop with status 0.
  click("quit");
  EXPECT_EQ(sessions.journal, (std::vector<std::string>{"spawn 101", "leave 101", "drop 101"}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"quit"});
  EXPECT_EQ(desktop.quit_status(), 0);
}

}  // namespace
}  // namespace nimbra::shell
