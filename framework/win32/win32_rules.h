// The Win32 backend's decisions, apart from the calls that carry them out: what the tray does when
// the taskbar (re)appears, what the user is told when the web view cannot be shown and how a
// crashed web view is brought back, how big the window is for a page size, and which installed
// web view runtime is used. Portable, so that they are tested on every build; the backend's files
// only make the system calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::framework::win32_rules {

// ---- The notification-area icon ----

enum class TrayCall { Add, Modify, Delete };
enum class TrayMoment { Start, Retry, TaskbarCreated };
// What we know of our icon in the notification area. The taskbar answers each call within a time
// limit; an add that timed out may have taken effect all the same, so `asked` is kept until the
// end. Invariant: whenever the taskbar may hold our icon (an add or modify was sent and no delete
// since), tray_delete_at_exit is true, and tray_end deletes it; after tray_end no call is made.
struct TrayState {
  bool built = false;  // icon, menu and message window exist
  bool shown = false;  // the taskbar holds our icon, as far as we know
  bool asked = false;  // an add was sent: one that timed out may still have taken effect
  int retries = 0;     // adds retried since the last one that failed at start
  bool ended = false;  // the icon was deleted at the end: nothing more is asked
};

// Makes the calls a moment asks for through `notify` (true: the shell accepted it) and returns the
// state after them. At start the icon is added once; a taskbar that is not there yet, or too busy
// to answer in time (at sign-in), refuses it and the icon stays built, to be added again on a timer
// (tray_retry_delay) and whenever the taskbar announces itself: a restarted Explorer has forgotten
// it. An add refused later may have met our icon already there (an earlier add that timed out but
// took effect, or an announcement after a change of scale): the icon is then refreshed in place,
// and shown if that is accepted.
TrayState tray_step(TrayState state, TrayMoment moment, const std::function<bool(TrayCall)>& notify);

// How long to wait before the next add of an icon the taskbar has not taken; none: the icon stays
// built and waits for the taskbar's announcement alone. Quick at first (a taskbar busy for a
// moment), then further apart, for a few minutes of a slow sign-in.
[[nodiscard]] std::optional<std::chrono::milliseconds> tray_retry_delay(const TrayState& state);

// Whether the icon is deleted when the program ends: whenever an add was sent, since one that
// timed out may have left the icon in the taskbar.
[[nodiscard]] bool tray_delete_at_exit(const TrayState& state);
// The end, normal or forced (a process ended before its destructors run): deletes the icon through
// `notify` where tray_delete_at_exit says so, and returns a state that asks nothing more. Called
// first when the loop ends and again by the destructor, which then has nothing to do.
TrayState tray_end(TrayState state, const std::function<bool(TrayCall)>& notify);

// ---- The web view that cannot be shown ----

enum class ViewProblem {
  RuntimeMissing,     // no runtime installed
  RuntimeUnloadable,  // the runtime's DLL does not load (subject: its version or folder)
  RuntimeIncomplete,  // the DLL lacks its entry point
  FolderNotWritable,  // the profile folder cannot be made (subject: the folder)
  EnvironmentFailed,  // the runtime refused to start
  ControllerFailed,   // the web view could not be made in the window
  NoWebView,          // the runtime made a controller without a web view, or none at all
  RendererFailed,     // the page's process ended again after one reload
  RendererHung,       // the page stopped responding again after one reload
  BrowserFailed,      // the runtime's browser process ended again after the web view was made anew
};

// The whole message for the user in "zh" or "en" (any other text: English): what happened, then
// what to do. `cause`, the system's own words, is added in brackets when there are any.
[[nodiscard]] std::string view_problem_text(ViewProblem problem, std::string_view language, std::string_view subject,
                                            std::string_view cause);

// What follows a failed process of the web view, by the runtime's kind of failure
// (COREWEBVIEW2_PROCESS_FAILED_KIND) and when it came. A page whose process died is reloaded and a
// web view whose browser process is gone is made anew; a second failure of the same kind within
// kFailureWindow is told to the user, while one long after the last is recovered again. A page that
// does not respond is no failure at first: a long script or a busy system cause it, and the runtime
// repeats the event, at intervals it does not document, until the page answers. Each spell of it
// sends the page a probe (a script that answers, probe_to_send); the spell ends only when the page
// answers one (page_answered), never by the time between events alone, so that a page hung for
// good is reloaded however seldom the event comes. A page unresponsive at an event kUnresponsiveBound
// or more after the spell's start is reloaded, and counted as the page's failure. Failures the
// runtime recovers from by itself (GPU, utility, a frame's own process) are left to it.
enum class Recovery { None, Reload, Recreate, Tell };
using Moment = std::chrono::steady_clock::time_point;
// A spell of unresponsive events the page has not answered since.
struct UnresponsiveSpell {
  Moment since;  // its first event
  Moment last;   // its latest event
};
// Invariants, kept by the functions below alone:
// - `spell` is empty exactly when no unresponsive event came since the page last answered a probe,
//   or since the page or its web view was replaced (reload, recreation, a process that ended).
// - `pending_probe` is set exactly while `spell` is, but for a probe that could not be run (then
//   the next event sends another); an answer counts only for that probe, so that a probe of an
//   older page or an older spell changes nothing.
// - A reload for an unresponsive page comes only at an event kUnresponsiveBound or more after the
//   spell's first event, and clears the spell: one reload per spell.
struct RecoveryCounts {
  std::optional<Moment> last_reload;
  std::optional<Moment> last_recreation;
  std::optional<UnresponsiveSpell> spell;
  std::optional<std::uint64_t> pending_probe;
  std::uint64_t probes_sent = 0;  // the last probe's number
};
inline constexpr std::chrono::minutes kFailureWindow{10};
inline constexpr std::chrono::seconds kUnresponsiveBound{30};
[[nodiscard]] Recovery recovery_for(int failed_kind, Moment now, RecoveryCounts& counts);
// The number of a probe to send the page now: one while a spell lasts and none is pending.
[[nodiscard]] std::optional<std::uint64_t> probe_to_send(RecoveryCounts& counts);
// The page ran the probe: it responds again, and its spell is over.
void page_answered(std::uint64_t probe, RecoveryCounts& counts);
// The probe could not be run (the call or its completion failed, or the page navigated before it
// ran): it is sent again after probe_retry_after, so that a page that works again ends its spell
// without waiting for an event that a working page never brings.
void probe_lost(std::uint64_t probe, RecoveryCounts& counts);
inline constexpr std::chrono::seconds kProbeRetry{1};
// When to send the page the next probe: kProbeRetry while its spell lasts with no probe out;
// nothing otherwise. After any event or probe's end, a spell has a probe out or one due.
[[nodiscard]] std::optional<std::chrono::milliseconds> probe_retry_after(const RecoveryCounts& counts);
// A line for the log about an unresponsive event at `now`, before recovery_for counts it: how long
// after the spell's previous event and since its start, so that the runtime's intervals are seen.
[[nodiscard]] std::string unresponsive_note(const RecoveryCounts& counts, Moment now);
inline constexpr int kBrowserProcessExited = 0;
inline constexpr int kRenderProcessExited = 1;
inline constexpr int kRenderProcessUnresponsive = 2;
// What the user is told when recovery_for says Tell for that kind.
[[nodiscard]] ViewProblem problem_of_failure(int failed_kind);

// ---- The window's size ----

// The window frame around the client area at one scale, in physical pixels (what the system's
// AdjustWindowRectExForDpi adds to an empty rectangle).
struct FrameInsets {
  int left = 0, top = 0, right = 0, bottom = 0;
};
struct PixelSize {
  int width = 0, height = 0;
};
// The outer size of a window whose page area is `width` x `height` logical pixels at `dpi`.
[[nodiscard]] PixelSize outer_size_for_page(int width, int height, int dpi, FrameInsets frame);

// A rectangle on the desktop in physical pixels, right and bottom exclusive (a RECT).
struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] int width() const { return right - left; }
  [[nodiscard]] int height() const { return bottom - top; }
  bool operator==(const PixelRect&) const = default;
};
// The window's first place: where the system put it at its full size, shrunk and moved to lie in
// the work area of its monitor (the screen without the taskbar), so that no part of the page is
// under the taskbar or off the screen. The least size (the page's minimum with the frame) is kept
// where the work area holds it.
[[nodiscard]] PixelRect fit_into_work_area(PixelRect placed, PixelRect work, PixelSize least);
// The least size the user can give the window on a monitor: the page's minimum with the frame, but
// never more than the monitor's work area (else the system would push the window past it again).
[[nodiscard]] PixelSize least_size_within(PixelSize least, PixelRect work);

// ---- The installed web view runtime ----

enum class Channel { Stable, Beta, Dev, Canary };
// One installation found in the registry with its browser DLL present.
struct RuntimeInstallation {
  Channel channel = Channel::Stable;
  bool machine = true;  // machine-wide, else the user's own
  std::string version;
  std::filesystem::path dll;
};
// The documented overrides, each from the first place that sets it (setting_places).
struct RuntimeOverrides {
  std::optional<std::filesystem::path> browser_folder;  // a fixed-version runtime's folder
  std::optional<std::string> channel_preference;       // "1": least stable channel first
  std::optional<std::filesystem::path> user_data_folder;
};
struct RuntimeChoice {
  std::filesystem::path dll;
  std::string version;  // empty for a fixed-version folder
  int runtime_type = 0;  // as the runtime's entry point takes it: 0 installed, 1 fixed version
};
// The browser DLL inside a runtime's version folder (or a fixed-version runtime's folder).
[[nodiscard]] std::filesystem::path browser_dll_in(const std::filesystem::path& version_folder);
// The runtime to load: a fixed-version folder when one is set (relative to the program's folder
// when relative); else the channels from the most stable (Stable, Beta, Dev, Canary; reversed by a
// preference of "1"), in each the machine-wide installation before the user's, the newest version
// where one place holds several. None: nothing usable.
[[nodiscard]] std::optional<RuntimeChoice> choose_runtime(const std::vector<RuntimeInstallation>& found,
                                                          const RuntimeOverrides& overrides,
                                                          const std::filesystem::path& program_folder);

// Where an override is looked for, first to last: the environment variable, then the policy's
// value under the machine's key, then under the user's; in each key the value named after the
// program's file, then "*" (which a data folder may not use).
struct SettingPlace {
  enum class Kind { Environment, MachinePolicy, UserPolicy } kind;
  std::string value_name;  // for the policy kinds
};
[[nodiscard]] std::vector<SettingPlace> setting_places(std::string_view program_file, bool star_allowed);

// Dotted versions compared part by part as numbers ("120.0.10" is newer than "120.0.9"); text
// that is not such a version is older than any that is.
[[nodiscard]] bool newer_version(std::string_view a, std::string_view b);
// Whether the text is a version at all and not the all-zero one an uninstall leaves.
[[nodiscard]] bool installed_version(std::string_view text);

}  // namespace tolvane::framework::win32_rules
