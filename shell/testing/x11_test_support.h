// The window tests' view of the X server: no window manager runs under Xvfb, so the tests find the
// shell's window, see whether it is shown and press its close button themselves.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

// Last in every includer: Xlib defines macros (None, Bool) that other headers use as names.
#include <X11/Xlib.h>

namespace tolvane::shell::testing {

// Windows come and go while a test looks at them: a query on one just gone fails that query, where
// Xlib's default handler would end the test program.
inline Display* open_display() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return XOpenDisplay(nullptr);
}

// The top-level X window titled `title` (without a window manager it is a child of the root).
inline std::optional<Window> find_window(Display* display, const std::string& title) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

inline bool mapped(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// What a window manager sends when the user presses the close button.
inline void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// The text on the clipboard as a pasting program reads it (the CLIPBOARD selection as UTF-8), or
// nothing when no program holds it or its holder did not answer within `patience`.
inline std::optional<std::string> clipboard_text(Display* display,
                                                 std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  const Window requestor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(display, "TOLVANE_TEST_PASTE", False);
  XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, "UTF8_STRING", False),
                    property, requestor, CurrentTime);
  XFlush(display);
  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    XEvent event{};
    if (!XCheckTypedWindowEvent(display, requestor, SelectionNotify, &event)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    answered = true;
    if (event.xselection.property == None) break;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, requestor, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      text = std::string(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
    }
    if (data != nullptr) XFree(data);
  }
  XDestroyWindow(display, requestor);
  XFlush(display);
  return text;
}

}  // namespace tolvane::shell::testing
