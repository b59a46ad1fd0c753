// Small COM helpers in place of WRL (not in mingw-w64): an owning pointer, a reference-counted
// base that answers QueryInterface for exactly the interfaces it implements, and one template for
// the SDK's ...Handler callbacks. Interface ids come from the SDK's IID_ constants (__uuidof would
// need a declaration per interface under mingw).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <tuple>
#include <utility>

#include "sdk.h"

namespace tavo::win {

template <class Interface>
struct InterfaceId;

#define TAVO_INTERFACE_ID(Interface) \
  template <>                        \
  struct InterfaceId<Interface> {    \
    static const IID& get() { return IID_##Interface; } \
  }

// One owned reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a reference of its own to `pointer`.
  explicit ComPtr(T* pointer) : pointer_(pointer) {
    if (pointer_) pointer_->AddRef();
  }
  // Takes over the reference the caller holds.
  static ComPtr adopt(T* pointer) {
    ComPtr out;
    out.pointer_ = pointer;
    return out;
  }
  ComPtr(const ComPtr& other) : ComPtr(other.pointer_) {}
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // For an out parameter: drops the current reference first.
  T** put() {
    reset();
    return &pointer_;
  }
  void reset() {
    if (T* old = std::exchange(pointer_, nullptr)) old->Release();
  }
  // Another interface of the same object, or null.
  template <class U>
  ComPtr<U> as() const {
    ComPtr<U> out;
    if (pointer_) pointer_->QueryInterface(InterfaceId<U>::get(), reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* pointer_ = nullptr;
};

// The reference count and QueryInterface of an object implementing `Interfaces`; it starts with
// one reference, which make() hands to a ComPtr.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, __uuidof(IUnknown))) {
      *out = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      ((IsEqualIID(iid, InterfaceId<Interfaces>::get()) &&
        (*out = static_cast<Interfaces*>(this), true)) ||
       ...);
    }
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  std::atomic<ULONG> references_{1};
};

template <class Object, class... Args>
ComPtr<Object> make(Args&&... args) {
  return ComPtr<Object>::adopt(new Object(std::forward<Args>(args)...));
}

// A ...CompletedHandler or ...EventHandler whose Invoke calls a function. An exception never
// crosses into the web view: it becomes E_FAIL.
template <class Interface, class Method = decltype(&Interface::Invoke)>
class Handler;

template <class Interface, class Owner, class... Args>
class Handler<Interface, HRESULT (Owner::*)(Args...)> final : public ComObject<Interface> {
 public:
  using Function = std::function<HRESULT(Args...)>;
  explicit Handler(Function function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  Function function_;
};

template <class Interface, class F>
ComPtr<Interface> makeHandler(F&& function) {
  return ComPtr<Interface>::adopt(new Handler<Interface>(std::forward<F>(function)));
}

// A string the web view allocated (CoTaskMemAlloc), freed when this goes.
class CoString {
 public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { CoTaskMemFree(text_); }
  LPWSTR* put() {
    CoTaskMemFree(text_);
    text_ = nullptr;
    return &text_;
  }
  const wchar_t* get() const { return text_ ? text_ : L""; }
  bool empty() const { return !text_ || !*text_; }

 private:
  LPWSTR text_ = nullptr;
};

// The interfaces this library implements or asks objects for.
TAVO_INTERFACE_ID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
TAVO_INTERFACE_ID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
TAVO_INTERFACE_ID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler);
TAVO_INTERFACE_ID(ICoreWebView2WebResourceRequestedEventHandler);
TAVO_INTERFACE_ID(ICoreWebView2WebMessageReceivedEventHandler);
TAVO_INTERFACE_ID(ICoreWebView2NavigationStartingEventHandler);
TAVO_INTERFACE_ID(ICoreWebView2NewWindowRequestedEventHandler);
TAVO_INTERFACE_ID(ICoreWebView2DownloadStartingEventHandler);
TAVO_INTERFACE_ID(ICoreWebView2StateChangedEventHandler);
TAVO_INTERFACE_ID(ICoreWebView2ContentLoadingEventHandler);
TAVO_INTERFACE_ID(ICoreWebView2ProcessFailedEventHandler);
TAVO_INTERFACE_ID(ICoreWebView2);
TAVO_INTERFACE_ID(ICoreWebView2_4);
TAVO_INTERFACE_ID(ICoreWebView2_22);
TAVO_INTERFACE_ID(ICoreWebView2Controller);
TAVO_INTERFACE_ID(ICoreWebView2Controller2);
TAVO_INTERFACE_ID(ICoreWebView2Environment);
TAVO_INTERFACE_ID(ICoreWebView2Settings);
TAVO_INTERFACE_ID(ICoreWebView2Settings3);
TAVO_INTERFACE_ID(ICoreWebView2Settings5);
TAVO_INTERFACE_ID(ICoreWebView2Settings6);

}  // namespace tavo::win
