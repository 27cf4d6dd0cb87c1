/*
 * Presents one part of a file as a read-only COM stream that other apartments can call directly.
 * QueryInterface sends marshaling requests to the aggregated marshaler and leaves the rest to the
 * base class. Read and Seek share one position, counted from the start of the segment and guarded
 * by a mutex. The last Release deletes the stream and drops its share of the segment.
 */
#include "framework/win32/segment_stream.h"

#include <windows.h>

#include <mutex>

#include "framework/win32/com_object.h"

namespace tolvane::framework {
namespace {

// Agile: the free-threaded marshaler is aggregated, so a thread of another apartment (the one the
// web view reads every answer on) calls it directly, not through a proxy that waits its turn in
// the window thread's message loop.
class SegmentStream final : public ComObject<IStream> {
 public:
  explicit SegmentStream(std::shared_ptr<const FileSegment> segment) : segment_(std::move(segment)) {
    // Failure isn't fatal: the stream still reads, but it no longer claims to be agile.
    if (FAILED(::CoCreateFreeThreadedMarshaler(static_cast<IUnknown*>(this), &marshaler_))) marshaler_ = nullptr;
  }
  ~SegmentStream() override {
    if (marshaler_ != nullptr) marshaler_->Release();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out != nullptr && marshaler_ != nullptr && IsEqualGUID(riid, IID_IMarshal)) {
      // The base class would report IMarshal as unsupported, and COM would then fall back to
      // standard marshaling through a proxy.
      return marshaler_->QueryInterface(riid, out);
    }
    return ComObject<IStream>::QueryInterface(riid, out);
  }

  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
    if (buffer == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mutex_);
    ULONG done = 0;
    // read_at may return less than asked, so this repeats until the buffer is full or it returns
    // 0. Asking a 5-byte segment for 16 bytes gives 5 and S_FALSE.
    while (done < size) {
      const long long n = segment_->read_at(position_, static_cast<char*>(buffer) + done, size - done);
      if (n < 0) {
        // Bytes read before the fault are still reported, and the position has already moved past
        // them.
        if (read != nullptr) *read = done;
        return STG_E_READFAULT;
      }
      if (n == 0) break;
      done += static_cast<ULONG>(n);
      position_ += static_cast<unsigned long long>(n);
    }
    if (read != nullptr) *read = done;
    return done < size ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
    std::lock_guard lock(mutex_);
    long long base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<long long>(position_); break;
      case STREAM_SEEK_END: base = static_cast<long long>(segment_->length()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    const long long target = base + move.QuadPart;
    // Tested before the position changes, so a refused seek leaves it as it was. With 8 bytes, -3
    // from the end gives 5; a target past the end is accepted.
    if (target < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<unsigned long long>(target);
    if (now != nullptr) now->QuadPart = position_;
    return S_OK;
  }
  // Takes no lock because it doesn't touch the position. The name stays null whatever the flag, so
  // the caller has no string to free.
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = segment_->length();
    stat->grfMode = STGM_READ;
    return S_OK;
  }
  // A read-only stream of one file part: nothing else is offered.
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  std::shared_ptr<const FileSegment> segment_;
  // The aggregated marshaler's own IUnknown: it holds no reference to this object.
  IUnknown* marshaler_ = nullptr;
  // Guards position_; Read holds it for its whole loop, so a Seek can't land between two pieces.
  std::mutex mutex_;
  unsigned long long position_ = 0;

  // IAgileObject adds no methods to IUnknown, so the stream's own pointer can answer for it.
  bool implements(REFIID riid) const override {
    return IsEqualGUID(riid, IID_IStream) || IsEqualGUID(riid, IID_ISequentialStream) ||
           (marshaler_ != nullptr && IsEqualGUID(riid, IID_IAgileObject));
  }
};

}  // namespace

IStream* make_segment_stream(std::shared_ptr<const FileSegment> segment) {
  // The count starts at 1, and that reference is the one the caller must release.
  return new SegmentStream(std::move(segment));
}

}  // namespace tolvane::framework
