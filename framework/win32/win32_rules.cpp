#include "framework/win32/win32_rules.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tolvane::framework::win32_rules {

TrayState tray_step(TrayState state, TrayMoment moment, const std::function<bool(TrayCall)>& notify) {
  if (!state.built || state.ended) return state;
  state.asked = true;
  if (notify(TrayCall::Add)) {
    state.shown = true;
  } else if (moment != TrayMoment::Start) {
    // Refused: perhaps because the icon is there already. At start it cannot be.
    state.shown = notify(TrayCall::Modify);
  } else {
    state.shown = false;
  }
  if (state.shown) {
    state.retries = 0;
  } else if (moment == TrayMoment::Retry) {
    ++state.retries;
  } else if (moment == TrayMoment::Start) {
    state.retries = 0;
  }
  return state;
}

std::optional<std::chrono::milliseconds> tray_retry_delay(const TrayState& state) {
  using std::chrono::milliseconds;
  if (!state.built || state.shown || state.ended) return std::nullopt;
  // 1, 2, 4, 8, 16 s, then every 30 s: about five minutes in all.
  constexpr int kRetries = 14;
  if (state.retries >= kRetries) return std::nullopt;
  if (state.retries < 5) return milliseconds(1000 << state.retries);
  return milliseconds(30'000);
}

bool tray_delete_at_exit(const TrayState& state) {
  return state.built && !state.ended && (state.shown || state.asked);
}

TrayState tray_end(TrayState state, const std::function<bool(TrayCall)>& notify) {
  if (tray_delete_at_exit(state)) (void)notify(TrayCall::Delete);
  state.shown = false;
  state.asked = false;
  state.ended = true;
  return state;
}

namespace {

struct ProblemTexts {
  std::string_view zh, en;
};

// What happened (with the subject where "{}" stands) and what to do, per problem.
ProblemTexts problem_texts(ViewProblem problem) {
  switch (problem) {
    case ViewProblem::RuntimeMissing:
      return {"这台电脑没有安装 Microsoft Edge WebView2 运行时。|请先安装它，再启动 Tolvane。",
              "the Microsoft Edge WebView2 Runtime is not installed on this computer.|"
              "Install it, then start Tolvane again."};
    case ViewProblem::RuntimeUnloadable:
      return {"WebView2 运行时 {} 无法载入。|请重新安装 Microsoft Edge WebView2 运行时，再启动 Tolvane。",
              "the WebView2 Runtime {} cannot be loaded.|Reinstall the Microsoft Edge WebView2 Runtime, then start "
              "Tolvane again."};
    case ViewProblem::RuntimeIncomplete:
      return {"WebView2 运行时不完整。|请重新安装 Microsoft Edge WebView2 运行时，再启动 Tolvane。",
              "the WebView2 Runtime is incomplete.|Reinstall the Microsoft Edge WebView2 Runtime, then start Tolvane "
              "again."};
    case ViewProblem::FolderNotWritable:
      return {"文件夹 {} 不可写。|请让当前用户可以写入这个文件夹，再启动 Tolvane。",
              "the folder {} cannot be written.|Make it writable for your account, then start Tolvane again."};
    case ViewProblem::EnvironmentFailed:
      return {"WebView2 运行时没能启动。|请重新启动电脑；若仍如此，请重新安装 Microsoft Edge WebView2 运行时。",
              "the WebView2 Runtime did not start.|Restart the computer; if that does not help, reinstall the "
              "Microsoft Edge WebView2 Runtime."};
    case ViewProblem::ControllerFailed:
      return {"窗口里的网页视图没能创建。|请重新启动 Tolvane；若仍如此，请重新安装 Microsoft Edge WebView2 运行时。",
              "the web view could not be created in the window.|Start Tolvane again; if that does not help, "
              "reinstall the Microsoft Edge WebView2 Runtime."};
    case ViewProblem::NoWebView:
      return {"WebView2 运行时没有给出网页视图。|请重新启动 Tolvane；若仍如此，请重新安装 Microsoft Edge WebView2 运行时。",
              "the WebView2 Runtime gave no web view.|Start Tolvane again; if that does not help, reinstall the "
              "Microsoft Edge WebView2 Runtime."};
    case ViewProblem::RendererFailed:
      return {"显示页面的进程在重新载入后再次意外结束。|请重新启动 Tolvane；若仍如此，请重新启动电脑。",
              "the process that shows the page ended again after the page was reloaded.|Start Tolvane again; if "
              "that does not help, restart the computer."};
    case ViewProblem::RendererHung:
      return {"页面在重新载入后再次停止响应。|请重新启动 Tolvane；若仍如此，请重新启动电脑。",
              "the page stopped responding again after it was reloaded.|Start Tolvane again; if that does not help, "
              "restart the computer."};
    case ViewProblem::BrowserFailed:
      return {"WebView2 的浏览器进程在网页视图重建后再次意外结束。|请重新启动 Tolvane；若仍如此，请重新安装 Microsoft Edge "
              "WebView2 运行时。",
              "the WebView2 browser process ended again after the web view was created anew.|Start Tolvane again; "
              "if that does not help, reinstall the Microsoft Edge WebView2 Runtime."};
  }
  return {"", ""};
}

}  // namespace

std::string view_problem_text(ViewProblem problem, std::string_view language, std::string_view subject,
                              std::string_view cause) {
  const bool zh = language == "zh";
  const auto texts = problem_texts(problem);
  const std::string_view text = zh ? texts.zh : texts.en;
  const auto bar = text.find('|');
  std::string what(text.substr(0, bar));
  const std::string_view todo = text.substr(bar + 1);
  if (const auto at = what.find("{}"); at != std::string::npos) {
    // An unknown subject takes its blank with it.
    const bool blank_before = at > 0 && what[at - 1] == ' ';
    if (subject.empty()) {
      what.erase(blank_before ? at - 1 : at, blank_before ? 3 : 2);
    } else {
      what.replace(at, 2, subject);
    }
  }
  std::string out = zh ? "Tolvane 无法打开窗口：" : "Tolvane cannot open its window: ";
  if (!cause.empty()) {
    // The cause belongs to what happened: before its closing stop.
    const std::string_view stop = zh ? "。" : ".";
    if (what.ends_with(stop)) what.resize(what.size() - stop.size());
    what += zh ? "（" + std::string(cause) + "）" : " (" + std::string(cause) + ")";
    what += stop;
  }
  out += what;
  out += zh ? "" : " ";
  out += todo;
  return out;
}

namespace {

// Whether a recovery made at `last` is recent enough at `now` for a second failure to be told.
bool recent(const std::optional<Moment>& last, Moment now) { return last && now - *last < kFailureWindow; }

}  // namespace

Recovery recovery_for(int failed_kind, Moment now, RecoveryCounts& counts) {
  if (failed_kind == kBrowserProcessExited) {
    // The new web view's page starts without a spell, and a probe of the old one answers nothing.
    counts.spell.reset();
    counts.pending_probe.reset();
    if (recent(counts.last_recreation, now)) return Recovery::Tell;
    counts.last_recreation = now;
    return Recovery::Recreate;
  }
  if (failed_kind == kRenderProcessUnresponsive) {
    if (!counts.spell) {
      counts.spell = UnresponsiveSpell{now, now};
    } else {
      counts.spell->last = now;
    }
    if (now - counts.spell->since < kUnresponsiveBound) return Recovery::None;
  }
  if (failed_kind == kRenderProcessExited || failed_kind == kRenderProcessUnresponsive) {
    // The reload starts the page anew: no spell, and no probe of the old page counts.
    counts.spell.reset();
    counts.pending_probe.reset();
    if (recent(counts.last_reload, now)) return Recovery::Tell;
    counts.last_reload = now;
    return Recovery::Reload;
  }
  return Recovery::None;
}

std::optional<std::uint64_t> probe_to_send(RecoveryCounts& counts) {
  if (!counts.spell || counts.pending_probe) return std::nullopt;
  counts.pending_probe = ++counts.probes_sent;
  return counts.pending_probe;
}

void page_answered(std::uint64_t probe, RecoveryCounts& counts) {
  if (counts.pending_probe != probe) return;
  counts.pending_probe.reset();
  counts.spell.reset();
}

void probe_lost(std::uint64_t probe, RecoveryCounts& counts) {
  if (counts.pending_probe == probe) counts.pending_probe.reset();
}

std::optional<std::chrono::milliseconds> probe_retry_after(const RecoveryCounts& counts) {
  if (!counts.spell || counts.pending_probe) return std::nullopt;
  return kProbeRetry;
}

std::string unresponsive_note(const RecoveryCounts& counts, Moment now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (!counts.spell) return "web view: the page does not respond (a new spell)";
  const auto after = duration_cast<milliseconds>(now - counts.spell->last).count();
  const auto since = duration_cast<milliseconds>(now - counts.spell->since).count();
  return "web view: the page still does not respond, " + std::to_string(after) + " ms after the last event, " +
         std::to_string(since) + " ms into the spell";
}

ViewProblem problem_of_failure(int failed_kind) {
  if (failed_kind == kBrowserProcessExited) return ViewProblem::BrowserFailed;
  return failed_kind == kRenderProcessUnresponsive ? ViewProblem::RendererHung : ViewProblem::RendererFailed;
}

namespace {

// MulDiv's rounding: half away from zero.
int scale(int value, int dpi) {
  const long long product = static_cast<long long>(value) * dpi;
  return static_cast<int>(product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96));
}

}  // namespace

PixelSize outer_size_for_page(int width, int height, int dpi, FrameInsets frame) {
  if (dpi <= 0) dpi = 96;
  return {scale(width, dpi) + frame.left + frame.right, scale(height, dpi) + frame.top + frame.bottom};
}

namespace {

// The least of a size and the room for it, and no less than `floor` where the room holds that.
int fit_length(int length, int room, int floor) { return std::max(std::min(length, room), std::min(floor, room)); }

// The start of a span of `length` moved into [from, to) as far as it goes, its start kept visible.
int fit_start(int start, int length, int from, int to) { return std::max(from, std::min(start, to - length)); }

}  // namespace

PixelRect fit_into_work_area(PixelRect placed, PixelRect work, PixelSize least) {
  if (work.width() <= 0 || work.height() <= 0) return placed;
  const int width = fit_length(placed.width(), work.width(), least.width);
  const int height = fit_length(placed.height(), work.height(), least.height);
  const int left = fit_start(placed.left, width, work.left, work.right);
  const int top = fit_start(placed.top, height, work.top, work.bottom);
  return {left, top, left + width, top + height};
}

PixelSize least_size_within(PixelSize least, PixelRect work) {
  if (work.width() <= 0 || work.height() <= 0) return least;
  return {std::min(least.width, work.width()), std::min(least.height, work.height())};
}

namespace {

std::vector<unsigned long long> version_parts(std::string_view text) {
  std::vector<unsigned long long> parts;
  unsigned long long value = 0;
  bool digits = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      digits = true;
    } else if (c == '.' && digits) {
      parts.push_back(value);
      value = 0;
      digits = false;
    } else {
      return {};
    }
  }
  if (!digits) return {};
  parts.push_back(value);
  return parts;
}

}  // namespace

bool newer_version(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a);
  const auto pb = version_parts(b);
  if (pa.empty() || pb.empty()) return !pa.empty() && pb.empty();
  return std::lexicographical_compare(pb.begin(), pb.end(), pa.begin(), pa.end());
}

bool installed_version(std::string_view text) {
  const auto parts = version_parts(text);
  return std::any_of(parts.begin(), parts.end(), [](auto p) { return p != 0; });
}

std::filesystem::path browser_dll_in(const std::filesystem::path& version_folder) {
  return version_folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

std::optional<RuntimeChoice> choose_runtime(const std::vector<RuntimeInstallation>& found,
                                            const RuntimeOverrides& overrides,
                                            const std::filesystem::path& program_folder) {
  if (overrides.browser_folder && !overrides.browser_folder->empty()) {
    const auto folder = overrides.browser_folder->is_absolute() ? *overrides.browser_folder
                                                                : program_folder / *overrides.browser_folder;
    return RuntimeChoice{browser_dll_in(folder), "", 1};
  }
  std::array channels{Channel::Stable, Channel::Beta, Channel::Dev, Channel::Canary};
  if (overrides.channel_preference == "1") std::reverse(channels.begin(), channels.end());
  for (const Channel channel : channels) {
    for (const bool machine : {true, false}) {
      const RuntimeInstallation* best = nullptr;
      for (const auto& install : found) {
        if (install.channel != channel || install.machine != machine) continue;
        if (best == nullptr || newer_version(install.version, best->version)) best = &install;
      }
      if (best != nullptr) return RuntimeChoice{best->dll, best->version, 0};
    }
  }
  return std::nullopt;
}

std::vector<SettingPlace> setting_places(std::string_view program_file, bool star_allowed) {
  std::vector<SettingPlace> places{{SettingPlace::Kind::Environment, ""}};
  for (const auto kind : {SettingPlace::Kind::MachinePolicy, SettingPlace::Kind::UserPolicy}) {
    places.push_back({kind, std::string(program_file)});
    if (star_allowed) places.push_back({kind, "*"});
  }
  return places;
}

}  // namespace tolvane::framework::win32_rules
