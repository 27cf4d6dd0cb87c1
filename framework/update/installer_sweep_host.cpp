/*
 * Implements the held entries of the sweep on POSIX descriptors. open_entry holds the parent
 * folder and opens the last name inside it; entries found further down are opened relative to
 * their folder's descriptor and share its ownership, so that folder stays open as long as one of
 * them exists. Listing and removal work from these descriptors rather than from a full path.
 */
#include "framework/update/installer_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tolvane::framework::sweep {
namespace {

// Sole owner of a descriptor, with a negative number for none. Copying is ruled out because two
// owners would close the same number twice; sharing goes through shared_ptr instead.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// An entry held by a descriptor that names the entry itself (O_PATH, a link as the link), with
// the folder it was found in held too: removal goes by name inside that held folder, and the
// system never follows the last name of an unlink.
class HostEntry : public OpenedEntry {
 public:
  // Takes over fd. The kind is fixed here from the status of the opened descriptor, and later
  // decisions rely on it.
  HostEntry(std::shared_ptr<Fd> parent, std::string name, int fd, const struct stat& st)
      : parent_(std::move(parent)), name_(std::move(name)), fd_(std::make_shared<Fd>(fd)) {
    what_.link = S_ISLNK(st.st_mode);
    what_.folder = S_ISDIR(st.st_mode);
  }

  [[nodiscard]] Entry what() const override { return what_; }

  std::vector<std::filesystem::path> names() override {
    std::vector<std::filesystem::path> out;
    if (!what_.folder) return out;
    // An O_PATH descriptor cannot be read, so the same folder is opened again through "." for
    // listing.
    const int listing = ::openat(fd_->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return out;
    DIR* dir = ::fdopendir(listing);
    // On success the stream owns the descriptor and closedir closes it; only after a failure is it
    // still ours to close.
    if (dir == nullptr) {
      ::close(listing);
      return out;
    }
    // The names are gathered in full before returning, so removing entries afterwards cannot
    // disturb the listing.
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return out;
  }

  std::unique_ptr<OpenedEntry> open(const std::filesystem::path& name) override {
    if (!what_.folder) return nullptr;
    return open_in(fd_, name.string());
  }

  void remove() override {
    // unlinkat needs AT_REMOVEDIR for a folder and refuses one that still holds anything. The
    // result is dropped, as removal is best effort.
    if (parent_) ::unlinkat(parent_->get(), name_.c_str(), what_.folder ? AT_REMOVEDIR : 0);
  }

  static std::unique_ptr<OpenedEntry> open_in(const std::shared_ptr<Fd>& parent, const std::string& name) {
    // With O_PATH, O_NOFOLLOW opens a link as the link; without it the target would be opened and
    // judged.
    const int fd = ::openat(parent->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<HostEntry>(parent, name, fd, st);
  }

 private:
  std::shared_ptr<Fd> parent_;
  std::string name_;
  std::shared_ptr<Fd> fd_;
  Entry what_;
};

}  // namespace

std::unique_ptr<OpenedEntry> open_entry(const std::filesystem::path& path) {
  auto absolute = std::filesystem::absolute(path).lexically_normal();
  // A trailing slash leaves an empty last name, so "/tmp/a/" becomes "/tmp/a". The root still has
  // none and is refused below.
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  auto parent = std::make_shared<Fd>(::open(absolute.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent->get() < 0 || !absolute.has_filename()) return nullptr;
  return HostEntry::open_in(parent, absolute.filename().string());
}

}  // namespace tolvane::framework::sweep
