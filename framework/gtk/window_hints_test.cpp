/*
 * Checks the display-free helpers with plain values, so no GTK main loop or window is needed. The
 * function mask and the zoom keys are tested through tables of cases, while the zoom level is also
 * driven to both of its bounds by repetition. Drag targets are checked for a match anywhere in the
 * list and for an empty list.
 */
#include "framework/gtk/window_hints.h"

#include <gtest/gtest.h>

namespace tolvane::framework::gtk {
namespace {

TEST(WindowHints, FrameFunctionsWithholdWhatTheSettingsForbid) {
  struct Case {
    const char* name;
    bool resizable, maximizable, minimizable, closable;
    std::optional<unsigned> want;
  };
  const Case cases[] = {
      {"all allowed: nothing announced", true, true, true, true, std::nullopt},
      {"not maximizable", true, false, true, true, kFuncAll | kFuncMaximize},
      {"not minimizable", true, true, false, true, kFuncAll | kFuncMinimize},
      {"not closable", true, true, true, false, kFuncAll | kFuncClose},
      {"fixed size is not maximizable", false, true, true, true, kFuncAll | kFuncResize | kFuncMaximize},
      {"none of them", false, false, false, false, kFuncAll | kFuncResize | kFuncMaximize | kFuncMinimize | kFuncClose},
  };
  for (const auto& c : cases) {
    WindowSettings s;
    s.resizable = c.resizable;
    s.maximizable = c.maximizable;
    s.minimizable = c.minimizable;
    s.closable = c.closable;
    EXPECT_EQ(frame_functions(s), c.want) << c.name;
  }
  // Moving the window is never withheld.
  WindowSettings none;
  none.resizable = none.maximizable = none.minimizable = none.closable = false;
  // Dereferencing is valid because four functions are withheld here: the mask is 1 + 2 + 8 + 16 +
  // 32 = 59, which lacks the 4 of kFuncMove.
  EXPECT_EQ(*frame_functions(none) & kFuncMove, 0u);
}

TEST(WindowHints, ZoomKeysNeedControlAndStepWithinBounds) {
  struct Case {
    unsigned keyval;  // X keysyms, as GDK reports them
    bool ctrl;
    std::optional<ZoomStep> want;
  };
  // Character literals can stand for key values because the X keysyms of these characters equal
  // their character codes.
  const Case cases[] = {
      {'+', true, ZoomStep::In},   {'=', true, ZoomStep::In},       {0xffab, true, ZoomStep::In},
      {'-', true, ZoomStep::Out},  {0xffad, true, ZoomStep::Out},   {'0', true, ZoomStep::Reset},
      {0xffb0, true, ZoomStep::Reset}, {'+', false, std::nullopt}, {'a', true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zoom_step_for_key(c.keyval, c.ctrl), c.want) << c.keyval << " " << c.ctrl;

  EXPECT_DOUBLE_EQ(zoom_after(1.0, ZoomStep::In), 1.1);
  EXPECT_DOUBLE_EQ(zoom_after(1.1, ZoomStep::Out), 1.0);
  EXPECT_DOUBLE_EQ(zoom_after(2.5, ZoomStep::Reset), 1.0);
  double level = 1.0;
  // The eleventh step reaches about 2.85 and the twelfth is cut to 3.0; the remaining steps must
  // hold it there.
  for (int i = 0; i < 50; ++i) level = zoom_after(level, ZoomStep::In);
  EXPECT_DOUBLE_EQ(level, 3.0);
  // Going from 3.0 down to 0.3 takes 25 divisions by 1.1, so 50 steps also cover the lower bound.
  for (int i = 0; i < 50; ++i) level = zoom_after(level, ZoomStep::Out);
  EXPECT_DOUBLE_EQ(level, 0.3);
}

TEST(WindowHints, OnlyDragsOfFilesAreTakenByTheHost) {
  EXPECT_TRUE(drags_files({"text/plain", "text/uri-list"}));
  EXPECT_FALSE(drags_files({"text/plain", "text/html"}));
  EXPECT_FALSE(drags_files({}));
}

}  // namespace
}  // namespace tolvane::framework::gtk
