// What the shipped window says through a read of the service that fails, and once the service
// answers again: each line as the service last said it, in each language the page speaks. A read
// fails as a busy service fails it, with an error answer or an answer later than the shell's
// deadline (1 s at the tests' shortened timings); the page's own timings are real.
#include "shell/testing/desktop_window_test.h"

namespace tolvane::shell {
namespace {

using namespace gui;  // NOLINT(google-build-using-namespace): the bench's helpers, by their names

// The page reads a failed status again after a pause of 8 s at the most; this is that with room for
// a busy machine's WebDriver answers. What waited for the page's next minute, or for the end of an
// empty page's 30 s pause, comes later.
constexpr seconds kPrompt{20};

// The words a row reads, in one language.
struct Words {
  std::string language;  // "en" or "zh"
  std::string running;   // the pill of a running service
  std::string moving;    // the pill while the library moves
  std::string waiting;   // the grid's end while an empty page's pause runs
};

const Words kEnglish{"en", "Background service running", "Paused: moving library", "Looking for more photos\u2026"};
const Words kChinese{"zh", "\u540e\u53f0\u670d\u52a1\u8fd0\u884c\u4e2d", "\u5df2\u6682\u505c\uff1a\u6b63\u5728\u642c\u8fc1",
                     "\u6b63\u5728\u67e5\u627e\u66f4\u591a\u7167\u7247\u2026"};

// The ways a status read fails.
const json kFailedReads = json::array({{{"do", "error"}}, {{"do", "delay"}, {"ms", 3000}}});

class DesktopRecord : public DesktopWindowTest {
 protected:
  // The window on a running service, in the row's language, the demo library's pairing request
  // closed.
  void open_in(const Words& w) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(eventually([&] { const auto p = pill(); return p.is_array() && p[0] == "ok"; })) << pill().dump();
    if (w.language == "zh") {
      ASSERT_NO_FATAL_FAILURE(in_chinese(true));
    } else {
      ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
    }
  }
  // Two rendering updates: what the page drew after the answers it has had.
  bool drawn() {
    return run_async("const done = arguments[arguments.length - 1];"
                     "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));") == true;
  }
  // The status reads the shell told failed so far ("desktop.log").
  static std::size_t failed_status_reads() {
    std::ifstream in(platform::shell_data_dir() / "logs" / "desktop.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find("event=call_failed method=status ") != std::string::npos;
    }
    return n;
  }
  // `script` with the service's status reads failing as `how`, until the page's reads have failed
  // and the page has drawn what it made of them. `nudge`: an event first (one that tells of
  // no photo), for a pass to read. `reads`: 2 waits for the page to read again, which it does only
  // once it has taken the first failure in; 1 leaves the page's own pauses as they ran.
  void fail_a_status_read(json script, const json& how, bool nudge, std::size_t reads = 2) {
    const std::size_t before = failed_status_reads();
    script["status"] = how;
    faults(script);
    if (nudge) {
      const json sent = broadcast_once_heard({{"line", R"({"event":"audit.appended"})"}});
      ASSERT_EQ(sent.value("result", json()).value("subscribers", 0), 1) << sent.dump();
    }
    ASSERT_TRUE(eventually([&] { return failed_status_reads() >= before + reads; }))
        << failed_status_reads() - before << " status reads failed: " << how.dump();
    ASSERT_TRUE(drawn());
  }
  // The page has read the status once more, and drawn its answer.
  void answered_again() {
    const std::size_t reads = page_status_reads();
    ASSERT_TRUE(eventually([&] { return page_status_reads() > reads; })) << "the status was not read again";
    ASSERT_TRUE(drawn());
  }
  std::string pill_text() {
    const json p = pill();
    return p.is_array() ? p[1].get<std::string>() : std::string("<none>");
  }
  bool locked() { return run("return !!document.querySelector('[data-testid=relocate-lock]');") == true; }

  void move_lock_through_failed_reads(const Words& w);
  void library_buttons_through_failed_reads(const Words& w);
  void viewer_across_a_heal(const Words& w);
  void empty_pages_until_the_service_lists(const Words& w);
};

// A library move whose status reads fail, once with an error and once too late: the lock over
// Photos, Devices and Settings and the pill's words of the move stay through each. The move ends
// while a read fails; once the service answers again, the window says so without waiting for a
// pass of its own.
void DesktopRecord::move_lock_through_failed_reads(const Words& w) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path target = root_ / "Moved Library";
  fs::create_directories(target);
  answer_dialogs({{"message", "ok"}, {"folder", target.string()}});
  // Each step of the move waits for the test: it runs for as long as the test looks.
  const json move = {{"relocate.run", {{"steps", 2}, {"step_ms", 0}, {"gated", true}}}};
  faults(move);
  ASSERT_NO_FATAL_FAILURE(open_in(w));
  go("settings");
  click("[data-testid=change-library]");
  ASSERT_TRUE(shown("[data-testid=relocate-lock]")) << "the move did not start: " << pill().dump();

  for (std::size_t kind = 0; kind < kFailedReads.size(); ++kind) {
    const bool last = kind + 1 == kFailedReads.size();
    ASSERT_NO_FATAL_FAILURE(fail_a_status_read(move, kFailedReads[kind], false));
    for (const std::string route : {"photos", "devices", "settings"}) {
      go(route);
      ASSERT_TRUE(drawn());
      EXPECT_TRUE(locked()) << route << " after a failed read " << kFailedReads[kind].dump();
      EXPECT_EQ(pill_text(), w.moving) << route << " after a failed read " << kFailedReads[kind].dump();
    }
    if (!last) {
      faults(move);
      ASSERT_NO_FATAL_FAILURE(answered_again());
      EXPECT_TRUE(locked()) << "once the service answered again";
      continue;
    }
    // The move ends while the reads fail; then the service answers again.
    write_text(standin::control_dir() / "step-1", "");
    write_text(standin::control_dir() / "step-2", "");
    ASSERT_TRUE(eventually([] {
      return read_text(platform::service_data_dir() / "config.toml").find("Moved Library") != std::string::npos;
    })) << "the move did not end";
    faults(json::object());
  }
  EXPECT_TRUE(eventually([&] { return !locked() && pill_text() == w.running; }, kPrompt))
      << "the move's end was not told: " << pill().dump();
  go("settings");
  EXPECT_TRUE(until("return !!document.querySelector('[data-testid=library-path]')?.textContent.includes('Moved Library');"))
      << text_of("[data-testid=library-path]");
  EXPECT_EQ(fatal_blocks(), 0);
}

// Settings' library buttons beside a running service, through a status read that fails with an
// error and one that fails too late: offered throughout, as the service last said it runs.
void DesktopRecord::library_buttons_through_failed_reads(const Words& w) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open_in(w));
  go("settings");
  const std::string offered = "return ['open-library', 'change-library'].every((id) => {"
                              "  const b = document.querySelector(`[data-testid=${id}]`); return !!b && !b.disabled; });";
  ASSERT_TRUE(until(offered)) << text_of("[data-testid=page-settings]");
  for (const json& how : kFailedReads) {
    ASSERT_NO_FATAL_FAILURE(fail_a_status_read(json::object(), how, true));
    EXPECT_EQ(run(offered), true) << "after a failed read " << how.dump();
    EXPECT_EQ(pill_text(), w.running) << "after a failed read " << how.dump();
    faults(json::object());
    ASSERT_NO_FATAL_FAILURE(answered_again());
    EXPECT_EQ(run(offered), true) << "once the service answered again after " << how.dump();
  }
  EXPECT_EQ(fatal_blocks(), 0);
}

// A photo opened while the service cannot serve it (each read's connection closed, as by a service
// that is going down); the service crashes and the shell heals it: the viewer shows the photo
// without being opened again.
void DesktopRecord::viewer_across_a_heal(const Words& w) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open_in(w));
  go("photos");
  const std::string still = ".photo-tile:not(:has(.video-badge))";
  ASSERT_TRUE(until("return !!document.querySelector('" + still + " img.thumb');")) << "no still is drawn";
  faults({{"asset.original", {{"do", "close"}}}, {"asset.path", {{"do", "close"}}}, {"thumb.get", {{"do", "close"}}}});
  click(still);
  ASSERT_TRUE(shown("[data-testid=viewer-failed]")) << text_of("[data-testid=photo-viewer]");
  faults(json::object());
  ASSERT_NO_FATAL_FAILURE(kill_service_and_wait_for_the_heal());
  EXPECT_TRUE(eventually([&] { const auto p = pill(); return p.is_array() && p[0] == "ok"; })) << pill().dump();
  EXPECT_TRUE(until("return !!document.querySelector('img.photo-viewer-img') &&"
                    " !document.querySelector('[data-testid=viewer-failed]');"))
      << "the viewer did not ask again: " << text_of("[data-testid=photo-viewer]") << failed_calls();
  EXPECT_EQ(fatal_blocks(), 0);
}

// A busy service's first pages come empty and point on, so the page's pause before the next grows
// to its longest (30 s); a status read fails. Once the service lists again and answers, the grid
// fills at the answer, with no backup told.
void DesktopRecord::empty_pages_until_the_service_lists(const Words& w) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open_in(w));
  go("photos");
  ASSERT_TRUE(until("return document.querySelectorAll('.photo-tile').length > 0;")) << text_of("[data-testid=page-photos]");
  const json busy = {{"timeline.page", {{"do", "reply"}, {"line", R"({"ok":true,"result":{"items":[],"next":"0"}})"}}}};
  faults(busy);
  const std::size_t pages = journal_params("timeline.page").size();
  click("[data-testid=photos-refresh]");
  ASSERT_TRUE(eventually([&] { return text_of("[data-testid=photos-sentinel]") == w.waiting; }))
      << text_of("[data-testid=page-photos]");
  EXPECT_EQ(run("return document.querySelectorAll('.photo-tile').length;"), 0);
  // Pauses of 1, 2, 4, 8 and 16 s after the first five empty pages; after the sixth, 30 s.
  ASSERT_TRUE(eventually([&] { return journal_params("timeline.page").size() >= pages + 6; }))
      << journal_params("timeline.page").size() - pages << " empty pages";
  // One failed read: a page that waited for its next would have had its pause end meanwhile.
  ASSERT_NO_FATAL_FAILURE(fail_a_status_read(busy, kFailedReads[0], true, 1));
  EXPECT_EQ(text_of("[data-testid=photos-sentinel]"), w.waiting) << text_of("[data-testid=page-photos]") << failed_calls();
  faults(json::object());
  EXPECT_TRUE(eventually([&] { return run("return document.querySelectorAll('.photo-tile').length > 0;") == true; },
                         kPrompt))
      << "the grid waited out its pause: " << text_of("[data-testid=page-photos]") << failed_calls();
  EXPECT_EQ(fatal_blocks(), 0);
}

TEST_F(DesktopRecord, TheMoveLockStaysThroughFailedReadsInEnglish) {
  move_lock_through_failed_reads(kEnglish);
}

TEST_F(DesktopRecord, TheMoveLockStaysThroughFailedReadsInChinese) {
  move_lock_through_failed_reads(kChinese);
}

TEST_F(DesktopRecord, TheLibraryButtonsStayThroughFailedReadsInEnglish) {
  library_buttons_through_failed_reads(kEnglish);
}

TEST_F(DesktopRecord, TheLibraryButtonsStayThroughFailedReadsInChinese) {
  library_buttons_through_failed_reads(kChinese);
}

TEST_F(DesktopRecord, TheViewerShowsAPhotoOpenedBeforeAHealInEnglish) {
  viewer_across_a_heal(kEnglish);
}

TEST_F(DesktopRecord, TheViewerShowsAPhotoOpenedBeforeAHealInChinese) {
  viewer_across_a_heal(kChinese);
}

TEST_F(DesktopRecord, EmptyPagesEndAtTheServicesAnswerInEnglish) {
  empty_pages_until_the_service_lists(kEnglish);
}

TEST_F(DesktopRecord, EmptyPagesEndAtTheServicesAnswerInChinese) {
  empty_pages_until_the_service_lists(kChinese);
}

}  // namespace
}  // namespace tolvane::shell
