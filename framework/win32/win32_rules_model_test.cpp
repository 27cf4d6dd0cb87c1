// Model-based property tests of the Win32 backend's two stateful rules: the web view's recovery
// from a page that stops responding, and the notification-area icon. Random interleavings of what
// the runtime and the taskbar do, checked against small models; a failure is shrunk and printed
// with the RC_PARAMS that reproduce it. The normal run is 25 sequences of up to 40 steps a
// property; a long run: RC_PARAMS="max_success=20000" framework_test --gtest_filter='Win32RulesModel.*'.
#include "framework/win32/win32_rules.h"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/test_support.h"

namespace tolvane::framework::win32_rules {

// Beside Recovery, where a failed check's printing of the values it compared finds it.
std::ostream& operator<<(std::ostream& os, Recovery r) {
  constexpr const char* names[] = {"None", "Reload", "Recreate", "Tell"};
  return os << names[static_cast<int>(r)];
}

namespace {

const bool default_runs_set = platform::testing::default_model_params("max_success=25 max_size=40");

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// ---- The page's recovery ----

// What the rule must do, said without its spells: the unresponsive events the page has not answered
// since (an answer of the page counts for every event before it), cleared when the page or the web
// view is replaced. A reload is due at an event kUnresponsiveBound or more after the first of
// them; a second reload or recreation within kFailureWindow is told instead.
struct PageModel {
  Moment now = Moment{} + 24h;
  std::vector<Moment> unanswered;
  bool probe_out = false;  // the one probe the page is asked at a time
  std::optional<Moment> last_reload, last_recreation;

  [[nodiscard]] Recovery replaced(std::optional<Moment>& last) {
    unanswered.clear();
    probe_out = false;
    const bool recent = last && now - *last < kFailureWindow;
    if (!recent) last = now;
    return recent ? Recovery::Tell : Recovery::Reload;
  }
};

struct PageSut {
  Moment now = Moment{} + 24h;
  RecoveryCounts counts;
  std::vector<std::uint64_t> probes;  // every probe sent, for the answers that come late
};

using PageCommand = rc::state::Command<PageModel, PageSut>;

Duration gen_step() {
  return *rc::gen::element<Duration>(0s, 1s, 5s, 14s, 15s, 16s, 29s, 30s, 31s, 60s, 5min, 11min);
}

struct Unresponsive : PageCommand {
  Duration step = gen_step();
  // The model's answer, from the state before the event.
  static Recovery expected(PageModel m) {
    m.unanswered.push_back(m.now);
    if (m.now - m.unanswered.front() < kUnresponsiveBound) return Recovery::None;
    return m.replaced(m.last_reload);
  }
  void apply(PageModel& m) const override {
    m.now += step;
    if (expected(m) != Recovery::None) {
      (void)m.replaced(m.last_reload);
      return;
    }
    m.unanswered.push_back(m.now);
    m.probe_out = true;
  }
  void run(const PageModel& before, PageSut& s) const override {
    PageModel m = before;
    m.now += step;
    s.now += step;
    RC_ASSERT(recovery_for(kRenderProcessUnresponsive, s.now, s.counts) == expected(m));
    if (const auto probe = probe_to_send(s.counts)) s.probes.push_back(*probe);
    // After an event, a spell always has its question to the page out.
    RC_ASSERT(s.counts.spell.has_value() == s.counts.pending_probe.has_value());
  }
  void show(std::ostream& os) const override { os << "unresponsive after " << step.count() << " ms"; }
};

struct ProcessEnded : PageCommand {
  Duration step = gen_step();
  int kind = *rc::gen::element(kRenderProcessExited, kBrowserProcessExited, 3, 6);
  void apply(PageModel& m) const override {
    m.now += step;
    if (kind == kRenderProcessExited) (void)m.replaced(m.last_reload);
    if (kind == kBrowserProcessExited) (void)m.replaced(m.last_recreation);
  }
  void run(const PageModel& before, PageSut& s) const override {
    PageModel m = before;
    m.now += step;
    s.now += step;
    Recovery expected = Recovery::None;
    if (kind == kRenderProcessExited) expected = m.replaced(m.last_reload);
    if (kind == kBrowserProcessExited) {
      expected = m.replaced(m.last_recreation) == Recovery::Tell ? Recovery::Tell : Recovery::Recreate;
    }
    RC_ASSERT(recovery_for(kind, s.now, s.counts) == expected);
  }
  void show(std::ostream& os) const override { os << "process of kind " << kind << " ended after " << step.count() << " ms"; }
};

// The page runs the probe out (true), or it could not be run (false).
struct ProbeDone : PageCommand {
  bool ran = *rc::gen::arbitrary<bool>();
  void apply(PageModel& m) const override {
    if (!m.probe_out) return;
    if (ran) m.unanswered.clear();
    m.probe_out = false;
  }
  void run(const PageModel& m, PageSut& s) const override {
    RC_ASSERT(s.counts.pending_probe.has_value() == m.probe_out);
    if (!s.counts.pending_probe) return;
    if (ran) {
      page_answered(*s.counts.pending_probe, s.counts);
    } else {
      probe_lost(*s.counts.pending_probe, s.counts);
    }
    // A spell always has its question to the page out, or one due soon.
    RC_ASSERT(!s.counts.spell || s.counts.pending_probe || probe_retry_after(s.counts) == kProbeRetry);
  }
  void show(std::ostream& os) const override { os << (ran ? "the page answers" : "the probe is lost"); }
};

// The lost probe's resend comes due: a spell with no probe out asks the page again.
struct ProbeResend : PageCommand {
  void apply(PageModel& m) const override {
    if (!m.unanswered.empty()) m.probe_out = true;
  }
  void run(const PageModel& m, PageSut& s) const override {
    if (probe_retry_after(s.counts)) {
      if (const auto probe = probe_to_send(s.counts)) s.probes.push_back(*probe);
    }
    RC_ASSERT(s.counts.pending_probe.has_value() == (!m.unanswered.empty()));
  }
  void show(std::ostream& os) const override { os << "the lost probe's resend comes due"; }
};

// A probe of an earlier spell or an earlier page answers late: it counts for nothing.
struct LateAnswer : PageCommand {
  std::size_t pick = *rc::gen::inRange<std::size_t>(0, 8);
  void run(const PageModel&, PageSut& s) const override {
    if (s.probes.empty()) return;
    const auto probe = s.probes[pick % s.probes.size()];
    if (probe == s.counts.pending_probe) return;
    const RecoveryCounts before = s.counts;
    page_answered(probe, s.counts);
    probe_lost(probe, s.counts);
    RC_ASSERT(s.counts.spell.has_value() == before.spell.has_value());
    RC_ASSERT(s.counts.pending_probe == before.pending_probe);
  }
  void show(std::ostream& os) const override { os << "a late answer of probe " << pick; }
};

RC_GTEST_PROP(Win32RulesModel, AnUnansweredPageIsReloadedOncePastTheBoundAndAnAnsweredOneNever, ()) {
  PageSut sut;
  rc::state::check(PageModel{}, sut,
                   rc::state::gen::execOneOfWithArgs<Unresponsive, Unresponsive, Unresponsive, ProcessEnded, ProbeDone,
                                                     ProbeResend, LateAnswer>());
}

// ---- The notification-area icon ----

// How the taskbar answers one call: it takes it in time; it takes it but answers too late (the
// call fails); it neither takes it nor answers in time.
enum class Answer { Takes, TakesLate, Misses };

// The taskbar: whether it holds our icon, and the calls it was asked.
struct TraySut {
  TrayState state{true, false, false, 0, false};
  bool holds = false;
  int calls = 0;
  std::function<bool(TrayCall)> taskbar(std::vector<Answer> answers) {
    return [this, answers, next = std::size_t{0}](TrayCall call) mutable {
      ++calls;
      const Answer answer = next < answers.size() ? answers[next++] : Answer::Misses;
      switch (call) {
        case TrayCall::Add:
          if (holds) return false;  // refused: the icon is there
          if (answer != Answer::Misses) holds = true;
          return answer == Answer::Takes;
        case TrayCall::Modify:
          return holds && answer == Answer::Takes;
        case TrayCall::Delete:
          holds = false;
          return answer == Answer::Takes;
      }
      return false;
    };
  }
};

struct TrayModel {
  bool started = false;
  bool ended = false;
};

using TrayCommand = rc::state::Command<TrayModel, TraySut>;

std::vector<Answer> gen_answers() {
  return *rc::gen::container<std::vector<Answer>>(2, rc::gen::element(Answer::Takes, Answer::TakesLate, Answer::Misses));
}

// The invariant: whatever icon of ours the taskbar may hold is deleted at the end; after the end,
// nothing is asked.
void check_tray(const TrayModel& m, const TraySut& s) {
  if (!m.ended && s.holds) RC_ASSERT(tray_delete_at_exit(s.state));
  if (m.ended) RC_ASSERT(!s.holds);
}

struct TrayMomentCommand : TrayCommand {
  TrayMoment moment = *rc::gen::element(TrayMoment::Start, TrayMoment::Retry, TrayMoment::TaskbarCreated);
  bool explorer_restarted = *rc::gen::arbitrary<bool>();  // before an announcement: our icon is gone
  std::vector<Answer> answers = gen_answers();
  void checkPreconditions(const TrayModel& m) const override {
    RC_PRE((moment == TrayMoment::Start) == !m.started);
  }
  void apply(TrayModel& m) const override { m.started = true; }
  void run(const TrayModel& m, TraySut& s) const override {
    if (moment == TrayMoment::TaskbarCreated && explorer_restarted) s.holds = false;
    const int calls = s.calls;
    s.state = tray_step(s.state, moment, s.taskbar(answers));
    if (m.ended) RC_ASSERT(s.calls == calls);
    check_tray(m, s);
  }
  void show(std::ostream& os) const override {
    os << (moment == TrayMoment::Start ? "start" : moment == TrayMoment::Retry ? "retry" : "taskbar announced");
    if (moment == TrayMoment::TaskbarCreated && explorer_restarted) os << " after Explorer restarted";
    os << ", answers";
    for (const Answer a : answers) os << ' ' << static_cast<int>(a);
  }
};

// The loop ends (remove_tray); a forced end stops there, a normal one runs the destructor too.
struct TrayEnd : TrayCommand {
  bool forced = *rc::gen::arbitrary<bool>();
  std::vector<Answer> answers = gen_answers();
  void checkPreconditions(const TrayModel& m) const override { RC_PRE(m.started && !m.ended); }
  void apply(TrayModel& m) const override { m.ended = true; }
  void run(const TrayModel& m, TraySut& s) const override {
    s.state = tray_end(s.state, s.taskbar(answers));
    if (!forced) {
      const int calls = s.calls;
      s.state = tray_end(s.state, s.taskbar(answers));
      RC_ASSERT(s.calls == calls);  // the destructor finds nothing left to do
    }
    TrayModel after = m;
    apply(after);
    check_tray(after, s);
  }
  void show(std::ostream& os) const override { os << (forced ? "forced end" : "end"); }
};

RC_GTEST_PROP(Win32RulesModel, AfterTheEndNoIconOfOursThatMayHaveBeenAddedIsLeft, ()) {
  TraySut sut;
  rc::state::check(TrayModel{}, sut, rc::state::gen::execOneOfWithArgs<TrayMomentCommand, TrayEnd>());
}

}  // namespace
}  // namespace tolvane::framework::win32_rules
