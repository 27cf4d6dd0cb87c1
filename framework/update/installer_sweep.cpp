#include "framework/update/installer_sweep.h"

#include "platform/files/path_text.h"

namespace tolvane::framework::sweep {
namespace {

// Deeper than any folder the updater makes; what lies below stays.
constexpr int kMaxDepth = 16;

}  // namespace

Step step_for(const Entry& entry, int depth) {
  if (entry.link) return Step::RemoveItself;
  if (!entry.folder) return depth == 0 ? Step::Leave : Step::RemoveItself;
  return depth >= kMaxDepth ? Step::Leave : Step::EmptyThenRemove;
}

void remove_entry(OpenedEntry& entry, int depth) {
  switch (step_for(entry.what(), depth)) {
    case Step::Leave:
      return;
    case Step::RemoveItself:
      entry.remove();
      return;
    case Step::EmptyThenRemove:
      for (const auto& name : entry.names()) {
        // Closed before the folder goes: a removed entry leaves its folder only as it is closed.
        if (auto inside = entry.open(name)) remove_entry(*inside, depth + 1);
      }
      entry.remove();
      return;
  }
}

void sweep_folder(OpenedEntry& folder, std::string_view prefix) {
  for (const auto& name : folder.names()) {
    if (!platform::path_display(name).starts_with(prefix)) continue;
    if (auto found = folder.open(name)) remove_entry(*found, 0);
  }
}

}  // namespace tolvane::framework::sweep
