// How a window's settings become what the X11 window system is told and what the web view does
// with keys and drops: the parts of the GTK backend that need no display.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/core/context.h"

namespace tolvane::framework::gtk {

// The frame functions of the window manager hints, with GDK's values (checked where GDK is
// included). With kFuncAll set, every other bit names a function that is withheld.
inline constexpr unsigned kFuncAll = 1u << 0;
inline constexpr unsigned kFuncResize = 1u << 1;
inline constexpr unsigned kFuncMove = 1u << 2;
inline constexpr unsigned kFuncMinimize = 1u << 3;
inline constexpr unsigned kFuncMaximize = 1u << 4;
inline constexpr unsigned kFuncClose = 1u << 5;

// The functions to announce, or nothing when the window offers all of them (the default, which
// GTK leaves unannounced).
[[nodiscard]] std::optional<unsigned> frame_functions(const WindowSettings& settings);

enum class ZoomStep { In, Out, Reset };
// The zoom a key press asks for: Ctrl with plus, equals, minus, zero or their keypad forms.
// `keyval` is a GDK key value.
[[nodiscard]] std::optional<ZoomStep> zoom_step_for_key(unsigned keyval, bool ctrl);
// The page's zoom level after a step, kept between 30 % and 300 %.
[[nodiscard]] double zoom_after(double level, ZoomStep step);

// Whether a drag that offers these targets carries files (which the host takes when the window's
// file drop handling is on, so that they never reach the page).
[[nodiscard]] bool drags_files(const std::vector<std::string>& targets);

}  // namespace tolvane::framework::gtk
