// Removing the folders earlier installs left in the temporary folder, where anyone who runs as the
// user can put a link (a junction on Windows, which needs no privilege) in the place of a folder or
// of anything inside it. Every entry is judged on what it is as opened, never on what a listing
// said of its name, and removed as the entry that was opened; a folder is emptied while it is held
// open, so that nothing met on the way is ever followed.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace tolvane::framework::sweep {

// What an opened entry itself is. A link (a symbolic link; on Windows any reparse point, a junction
// too) is opened as the link and is never a folder here.
struct Entry {
  bool folder = false;
  bool link = false;
};

enum class Step {
  Leave,            // not the updater's, or deeper than it ever makes folders
  RemoveItself,     // a file, or a link as the link (its target untouched)
  EmptyThenRemove,  // a folder: what it holds first, by the same rule one level down
};

// Depth 0: an entry of the swept folder named like the updater's folders, of which only a folder
// or a link goes (a file of that name is someone else's). Below it everything goes, down to the
// deepest level the updater makes.
[[nodiscard]] Step step_for(const Entry& entry, int depth);

// An entry opened as itself and held. On Windows it is held without letting another rename or
// delete it, so the names inside a held folder lead to that very folder's entries.
class OpenedEntry {
 public:
  virtual ~OpenedEntry() = default;
  [[nodiscard]] virtual Entry what() const = 0;
  // The names inside the held folder (none for anything else).
  [[nodiscard]] virtual std::vector<std::filesystem::path> names() = 0;
  // An entry of the held folder, opened as itself; nothing when it is gone or cannot be opened.
  [[nodiscard]] virtual std::unique_ptr<OpenedEntry> open(const std::filesystem::path& name) = 0;
  // Deletes the held entry itself (a folder only once empty); best effort.
  virtual void remove() = 0;
};

// `path` opened as itself (a link as the link); nothing when it cannot be.
[[nodiscard]] std::unique_ptr<OpenedEntry> open_entry(const std::filesystem::path& path);

// Removes a held entry of depth `depth` as step_for says, what a folder holds first.
void remove_entry(OpenedEntry& entry, int depth);

// Removes the entries of the held folder whose names start with `prefix`, each as step_for says.
void sweep_folder(OpenedEntry& folder, std::string_view prefix);

}  // namespace tolvane::framework::sweep
