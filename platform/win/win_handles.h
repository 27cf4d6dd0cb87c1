// Windows backend only: move-only owners of the OS handles the platform layer opens.
#pragma once

#include <windows.h>

#include <utility>

namespace tolvane::platform::win {

// Owns one handle of type H; Traits supplies the value that means "none" and the call that closes
// a real one. Copying is deleted because two owners would close the same handle twice.
template <class H, class Traits>
class UniqueOwner {
 public:
  UniqueOwner() = default;
  explicit UniqueOwner(H h) : h_(h) {}
  // The source is left at the invalid value, so its destructor closes nothing.
  UniqueOwner(UniqueOwner&& o) noexcept : h_(std::exchange(o.h_, Traits::invalid())) {}
  UniqueOwner& operator=(UniqueOwner&& o) noexcept {
    // Without this check a self-move would close the handle it is meant to keep.
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, Traits::invalid());
    }
    return *this;
  }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;
  ~UniqueOwner() { reset(); }

  [[nodiscard]] H get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != Traits::invalid(); }
  // Gives the handle up without closing it; the caller must close it from then on.
  H release() { return std::exchange(h_, Traits::invalid()); }
  void reset(H h = Traits::invalid()) {
    if (valid()) Traits::close(h_);
    h_ = h;
  }

 private:
  H h_ = Traits::invalid();
};

struct HandleTraits {
  static HANDLE invalid() { return nullptr; }
  static void close(HANDLE h) { CloseHandle(h); }
};
// CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so these handles need their own
// "none" value.
struct FileHandleTraits {
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { CloseHandle(h); }
};
// Service manager handles are closed by CloseServiceHandle, not CloseHandle.
struct ServiceHandleTraits {
  static SC_HANDLE invalid() { return nullptr; }
  // A failure to close is ignored: nothing can be done about it.
  static void close(SC_HANDLE h) { CloseServiceHandle(h); }
};
struct LocalAllocTraits {
  static HLOCAL invalid() { return nullptr; }
  static void close(HLOCAL h) { LocalFree(h); }
};

using UniqueHandle = UniqueOwner<HANDLE, HandleTraits>;          // events, tokens, processes
using UniqueFileHandle = UniqueOwner<HANDLE, FileHandleTraits>;  // CreateFileW / CreateNamedPipeW
using UniqueServiceHandle = UniqueOwner<SC_HANDLE, ServiceHandleTraits>;
using UniqueLocalAlloc = UniqueOwner<HLOCAL, LocalAllocTraits>;

}  // namespace tolvane::platform::win
