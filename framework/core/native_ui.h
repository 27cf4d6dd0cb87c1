// What the application and its backends exchange about the window system: images, window events,
// the tray's layout and menu items, and dialog layouts. The backends take these without knowing App.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::framework {

template <class T = void>
using Result = std::expected<T, std::string>;

// ---- images -------------------------------------------------------------------------------------

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};
// Decodes a PNG into RGBA; an error text when the bytes are not a PNG.
[[nodiscard]] Result<RgbaImage> decode_png(std::string_view bytes);

class App;

// ---- windows ------------------------------------------------------------------------------------

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  [[nodiscard]] WindowEventKind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays.
  void prevent_close() { close_prevented_ = true; }
  [[nodiscard]] bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

// ---- tray ---------------------------------------------------------------------------------------

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayMenuEvent {
  std::string id;
};

// A menu item's handle; the label can change after the menu is built.
class MenuItem {
 public:
  MenuItem() = default;
  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool enabled() const;
  Result<> set_text(const std::string& text) const;

 private:
  friend class App;
  struct State;
  std::shared_ptr<State> state_;
};

struct TrayIconSpec {
  std::string id;
  RgbaImage icon;
  std::string icon_png;  // the same image, encoded, for backends that need a file
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(const App&, const TrayIconEvent&)> on_icon_event;
  std::function<void(const App&, const TrayMenuEvent&)> on_menu_event;
};

// ---- dialogs ------------------------------------------------------------------------------------

enum class MessageKind { Info, Warning, Error };

struct MessageDialogSpec {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  bool with_cancel = false;
  std::string ok_label;      // empty: the framework's own "Ok"
  std::string cancel_label;  // empty: the framework's own "Cancel"
};

struct FolderDialogSpec {
  std::string title;
  std::string start_dir;
};

struct SaveDialogSpec {
  std::string title;
  // The folder the dialog opens in; empty: the system's choice.
  std::string start_dir;
  std::string default_name;
  std::string filter_name;
  std::vector<std::string> extensions;
};

inline constexpr std::string_view kDefaultOkLabel = "Ok";
inline constexpr std::string_view kDefaultCancelLabel = "Cancel";

}  // namespace tolvane::framework
