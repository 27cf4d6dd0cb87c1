// Windows backend only: owners for COM references, BSTRs and registry keys, and the text of a
// registry value, shared by the facilities that talk to COM and the registry.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform::win {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::wstring_view text) : s_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return s_; }
  BSTR* put() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  std::wstring_view view() const { return s_ == nullptr ? std::wstring_view() : std::wstring_view(s_, SysStringLen(s_)); }

 private:
  BSTR s_ = nullptr;
};

class UniqueHkey {
 public:
  UniqueHkey() = default;
  ~UniqueHkey() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  UniqueHkey(const UniqueHkey&) = delete;
  UniqueHkey& operator=(const UniqueHkey&) = delete;
  HKEY get() const { return h_; }
  HKEY* put() { return &h_; }

 private:
  HKEY h_ = nullptr;
};

// A value of type REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ as text (trailing NULs removed, ill-formed
// UTF-16 replaced). `missing` is set when the value does not exist; any other failure, and data of
// another type, give none with `missing` false.
std::optional<std::string> read_registry_text(HKEY key, const wchar_t* name, bool* missing);

// "Not found" as the registry reports it for a missing key or value.
inline bool is_not_found(LSTATUS s) { return s == ERROR_FILE_NOT_FOUND || s == ERROR_PATH_NOT_FOUND; }

}  // namespace tolvane::platform::win
