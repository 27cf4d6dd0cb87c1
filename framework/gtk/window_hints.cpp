/*
 * Turns window settings into a mask of withheld functions and key presses into zoom levels. No
 * function here keeps state: the step that zoom_step_for_key yields is the input of zoom_after,
 * and the current level comes from the caller.
 */
#include "framework/gtk/window_hints.h"

#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cmath>

namespace tolvane::framework::gtk {

static_assert(kFuncAll == GDK_FUNC_ALL && kFuncResize == GDK_FUNC_RESIZE && kFuncMove == GDK_FUNC_MOVE &&
              kFuncMinimize == GDK_FUNC_MINIMIZE && kFuncMaximize == GDK_FUNC_MAXIMIZE && kFuncClose == GDK_FUNC_CLOSE);

std::optional<unsigned> frame_functions(const WindowSettings& settings) {
  unsigned withheld = 0;
  if (!settings.resizable) withheld |= kFuncResize;
  if (!settings.minimizable) withheld |= kFuncMinimize;
  // A window that cannot be resized cannot be maximized either.
  if (!settings.maximizable || !settings.resizable) withheld |= kFuncMaximize;
  if (!settings.closable) withheld |= kFuncClose;
  if (withheld == 0) return std::nullopt;
  // With kFuncAll set the other bits subtract: a window that is only not closable yields 1 | 32 =
  // 33, everything but close.
  return kFuncAll | withheld;
}

std::optional<ZoomStep> zoom_step_for_key(unsigned keyval, bool ctrl) {
  if (!ctrl) return std::nullopt;
  switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add: return ZoomStep::In;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract: return ZoomStep::Out;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: return ZoomStep::Reset;
    default: return std::nullopt;
  }
}

double zoom_after(double level, ZoomStep step) {
  constexpr double kFactor = 1.1, kMin = 0.3, kMax = 3.0;
  switch (step) {
    case ZoomStep::In: level *= kFactor; break;
    case ZoomStep::Out: level /= kFactor; break;
    case ZoomStep::Reset: return 1.0;
  }
  // Clamping after the step makes repeated presses stop at the bound: 2.9 * 1.1 = 3.19 becomes
  // 3.0, and the next step out starts from 3.0.
  return std::clamp(level, kMin, kMax);
}

bool drags_files(const std::vector<std::string>& targets) {
  return std::find(targets.begin(), targets.end(), "text/uri-list") != targets.end();
}

}  // namespace tolvane::framework::gtk
