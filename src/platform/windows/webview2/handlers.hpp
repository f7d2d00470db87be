#pragma once
// COM objects this program hands to the web-view runtime (completion and
// event handlers), and a small owning pointer for the runtime's objects.
//
// A handler is a heap object with a real reference count: the runtime keeps
// it as long as it wants and releases it from its own code. Its Invoke never
// lets an exception out (it would cross into the runtime's frames); a failure
// becomes a log line and an error code.

#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/log_writer.hpp"
#include "platform/windows/webview2/com.hpp"

namespace qa::platform::win::webview2 {

// Handlers made and not yet released for the last time, in the whole process.
// A count that stays above zero after the window has gone is a leak.
inline std::atomic<long>& liveHandlers() {
  static std::atomic<long> n{0};
  return n;
}

template <typename I, typename Invoke = decltype(&I::Invoke)>
class Handler;

// Deleted only by its own Release, never through an interface pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

template <typename I, typename... Args>
class Handler<I, HRESULT (I::*)(Args...)> final : public I {
 public:
  using Body = std::function<HRESULT(Args...)>;

  // A new handler holding one reference, which the caller owns.
  static I* make(const char* what, Body body) { return new Handler(what, std::move(body)); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iidOf<I>())) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) noexcept override {
    try {
      return body_ ? body_(args...) : S_OK;
    } catch (const std::exception& e) {
      logLine(std::string("web view: ") + what_ + ": " + e.what());
    } catch (...) {
      logLine(std::string("web view: ") + what_ + " failed");
    }
    return E_FAIL;
  }

 private:
  Handler(const char* what, Body body) : what_(what), body_(std::move(body)) { ++liveHandlers(); }
  ~Handler() { --liveHandlers(); }

  std::atomic<ULONG> refs_{1};
  const char* what_;
  Body body_;
};
#pragma GCC diagnostic pop

// Owns one reference to a COM object.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already owns.
  static ComPtr adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static ComPtr share(T* p) {
    if (p != nullptr) p->AddRef();
    return adopt(p);
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter; releases what was held.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// A text the runtime allocated (CoTaskMemAlloc), as UTF-16, freed here.
inline std::wstring takeText(LPWSTR text) {
  if (text == nullptr) return {};
  std::wstring s(text);
  ::CoTaskMemFree(text);
  return s;
}

}  // namespace qa::platform::win::webview2
