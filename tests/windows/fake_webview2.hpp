#pragma once
// A stand-in for Microsoft's WebView2 runtime that knows its interfaces only
// by slot number: every object is one table of generic entries, and a call is
// recorded as (object, slot, arguments). The program's own declarations play
// no part here, so a method declared out of its published place shows up as
// a call to the wrong slot.
//
// On x64 every integer or pointer argument travels in the same registers
// whatever the declared types, and a RECT passed by value arrives as a
// pointer to a copy, so one generic entry can stand for any method the
// program calls.

#include <windows.h>
// after windows.h, which it needs
#include <objbase.h>  // COM: IUnknown, CoTaskMemAlloc, IIDFromString (not in the lean windows.h)

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qa::test::wv2 {

using Word = std::uintptr_t;

struct Call {
  std::string object;
  int slot;
  Word a, b, c;
};

struct Object;
// What a slot does beyond being recorded; answers an HRESULT.
using Behaviour = std::function<HRESULT(Object& self, Word a, Word b, Word c)>;

struct Runtime;

struct Object {
  const void* const* table;  // first, as in every COM object
  Runtime* runtime = nullptr;
  std::string name;
  GUID iid{};
  long refs = 1;  // the runtime's own reference
  std::map<int, Behaviour> slots;
};

struct Runtime {
  std::vector<Call> calls;
  std::vector<std::unique_ptr<Object>> objects;

  Object* make(std::string name, const GUID& iid);

  // The calls made to `object`, as slot numbers in order.
  std::vector<int> slotsOf(const std::string& object) const {
    std::vector<int> out;
    for (const auto& c : calls) {
      if (c.object == object) out.push_back(c.slot);
    }
    return out;
  }
};

namespace detail {

inline bool sameGuid(const GUID& x, const GUID& y) { return std::memcmp(&x, &y, sizeof x) == 0; }

template <int N>
Word STDMETHODCALLTYPE entry(Object* self, Word a, Word b, Word c) {
  if constexpr (N == 0) {  // QueryInterface
    const GUID& asked = *reinterpret_cast<const GUID*>(a);
    void** out = reinterpret_cast<void**>(b);
    if (sameGuid(asked, IID_IUnknown) || sameGuid(asked, self->iid)) {
      *out = self;
      ++self->refs;
      return S_OK;
    }
    *out = nullptr;
    return static_cast<Word>(static_cast<ULONG>(E_NOINTERFACE));
  } else if constexpr (N == 1) {
    return static_cast<Word>(++self->refs);
  } else if constexpr (N == 2) {
    return static_cast<Word>(--self->refs);
  } else {
    self->runtime->calls.push_back(Call{self->name, N, a, b, c});
    const auto it = self->slots.find(N);
    const HRESULT hr = it == self->slots.end() ? S_OK : it->second(*self, a, b, c);
    return static_cast<Word>(static_cast<ULONG>(hr));
  }
}

template <std::size_t... N>
const void* const* table(std::index_sequence<N...>) {
  static const void* const entries[] = {reinterpret_cast<const void*>(&entry<static_cast<int>(N)>)...};
  return entries;
}

}  // namespace detail

inline Object* Runtime::make(std::string name, const GUID& iid) {
  auto o = std::make_unique<Object>();
  o->table = detail::table(std::make_index_sequence<64>());
  o->runtime = this;
  o->name = std::move(name);
  o->iid = iid;
  objects.push_back(std::move(o));
  return objects.back().get();
}

// Calls slot `slot` of any COM object (one of the program's handlers) the
// way the runtime would: by its place in the table alone.
template <typename... Args>
HRESULT callSlot(void* object, int slot, Args... args) {
  const auto* const* table = *static_cast<const void* const* const*>(object);
  using Fn = Word(STDMETHODCALLTYPE*)(void*, Args...);
  return static_cast<HRESULT>(reinterpret_cast<Fn>(const_cast<void*>(table[slot]))(object, args...));
}

inline ULONG addRef(void* object) { return static_cast<ULONG>(callSlot(object, 1)); }
inline ULONG release(void* object) { return static_cast<ULONG>(callSlot(object, 2)); }

// A text the program frees with CoTaskMemFree, as the runtime hands them out.
inline LPWSTR taskText(const std::wstring& s) {
  auto* p = static_cast<wchar_t*>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

inline GUID guid(const wchar_t* text) {
  GUID g{};
  ::IIDFromString(text, &g);
  return g;
}

// The published identifiers, written out here from the published list
// rather than taken from the program's declarations.
inline const GUID kEnvironment = guid(L"{b96d755e-0319-4e92-a296-23436f46a1fc}");
inline const GUID kController = guid(L"{4d00c0d1-9434-4eb6-8078-8697a560334f}");
inline const GUID kWebView = guid(L"{76eceacb-0462-4d94-ac83-423a6793775e}");
inline const GUID kSettings = guid(L"{e562e4f0-d7fa-43ac-8d71-c05150499f00}");
inline const GUID kMessageArgs = guid(L"{0f99a40c-e962-4207-9e92-e3d542eff849}");
inline const GUID kNewWindowArgs = guid(L"{34acb11c-fc37-4418-9132-f9c21d1eafb9}");
inline const GUID kEnvironmentHandler = guid(L"{4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}");
inline const GUID kControllerHandler = guid(L"{6c4819f3-c9b7-4260-8127-c9f5bde7f68c}");
inline const GUID kMessageHandler = guid(L"{57213f19-00e6-49fa-8e07-898ea01ecbd2}");
inline const GUID kNewWindowHandler = guid(L"{d4c185fe-c81c-4989-97af-2d3fa7ab5651}");
inline const GUID kScriptHandler = guid(L"{b99369f3-9b11-47b5-bc6f-8e7895fcea17}");

// The published slots the program uses.
namespace slot {
inline constexpr int Invoke = 3;
namespace environment {
inline constexpr int CreateController = 3;
}
namespace controller {
inline constexpr int putIsVisible = 4, putBounds = 6, MoveFocus = 12, NotifyParentWindowPositionChanged = 23,
                     Close = 24, getCoreWebView2 = 25;
}
namespace webview {
inline constexpr int getSettings = 3, Navigate = 5, AddScriptOnDocumentCreated = 27, addWebMessageReceived = 34,
                     removeWebMessageReceived = 35, addNewWindowRequested = 44, removeNewWindowRequested = 45;
}
namespace settings {
inline constexpr int putIsScriptEnabled = 4, putIsWebMessageEnabled = 6, putAreDevToolsEnabled = 12,
                     putAreDefaultContextMenusEnabled = 14, putAreHostObjectsAllowed = 16;
}
namespace message {
inline constexpr int getSource = 3, TryGetWebMessageAsString = 5;
}
namespace newWindow {
inline constexpr int getUri = 3, putHandled = 6;
}
}  // namespace slot

// A runtime that answers the program's embedding conversation the way the
// real one does: environment → controller → web view and its settings, with
// the event handlers kept (and referenced) until they are removed.
struct Embedding {
  Runtime rt;
  Object* environment = rt.make("environment", kEnvironment);
  Object* controller = rt.make("controller", kController);
  Object* view = rt.make("webview", kWebView);
  Object* settings = rt.make("settings", kSettings);
  void* controllerHandler = nullptr;  // held until used
  void* messageHandler = nullptr;
  void* newWindowHandler = nullptr;
  // Texts handed over, copied while they are valid (during the call).
  std::vector<std::wstring> scripts;
  std::vector<std::wstring> navigated;
  // When set, the controller handler is called at once from inside the
  // request (as a runtime may); otherwise completeController does it.
  bool synchronous = false;
  HRESULT controllerResult = S_OK;
  // The references left on each handler after the runtime let go of it:
  // 0 once the program has released its own (-1: not yet let go).
  long controllerHandlerLeft = -1;
  long messageHandlerLeft = -1;
  long newWindowHandlerLeft = -1;

  static HRESULT giveOut(Object* o, Word out) {
    ++o->refs;
    *reinterpret_cast<void**>(out) = o;
    return S_OK;
  }

  Embedding() {
    environment->slots[slot::environment::CreateController] = [this](Object&, Word, Word handler, Word) {
      controllerHandler = reinterpret_cast<void*>(handler);
      addRef(controllerHandler);
      if (synchronous) completeController();
      return S_OK;
    };
    controller->slots[slot::controller::getCoreWebView2] = [this](Object&, Word out, Word, Word) {
      return giveOut(view, out);
    };
    view->slots[slot::webview::getSettings] = [this](Object&, Word out, Word, Word) { return giveOut(settings, out); };
    view->slots[slot::webview::addWebMessageReceived] = [this](Object&, Word handler, Word token, Word) {
      messageHandler = reinterpret_cast<void*>(handler);
      addRef(messageHandler);
      reinterpret_cast<std::int64_t*>(token)[0] = 7;
      return S_OK;
    };
    view->slots[slot::webview::addNewWindowRequested] = [this](Object&, Word handler, Word token, Word) {
      newWindowHandler = reinterpret_cast<void*>(handler);
      addRef(newWindowHandler);
      reinterpret_cast<std::int64_t*>(token)[0] = 9;
      return S_OK;
    };
    view->slots[slot::webview::AddScriptOnDocumentCreated] = [this](Object&, Word script, Word, Word) {
      scripts.emplace_back(reinterpret_cast<const wchar_t*>(script));
      return S_OK;
    };
    view->slots[slot::webview::Navigate] = [this](Object&, Word uri, Word, Word) {
      navigated.emplace_back(reinterpret_cast<const wchar_t*>(uri));
      return S_OK;
    };
    view->slots[slot::webview::removeWebMessageReceived] = [this](Object&, Word token, Word, Word) {
      if (token == 7 && messageHandler != nullptr) {
        messageHandlerLeft = static_cast<long>(release(std::exchange(messageHandler, nullptr)));
      }
      return S_OK;
    };
    view->slots[slot::webview::removeNewWindowRequested] = [this](Object&, Word token, Word, Word) {
      if (token == 9 && newWindowHandler != nullptr) {
        newWindowHandlerLeft = static_cast<long>(release(std::exchange(newWindowHandler, nullptr)));
      }
      return S_OK;
    };
  }

  // Answers the controller request, then lets go of its handler.
  void completeController() {
    void* h = std::exchange(controllerHandler, nullptr);
    if (h == nullptr) return;
    callSlot(h, slot::Invoke, controllerResult, SUCCEEDED(controllerResult) ? static_cast<void*>(controller) : nullptr);
    controllerHandlerLeft = static_cast<long>(release(h));
  }

  // The page posts `text` from a document at `source`. Answers the
  // handler's result.
  HRESULT postMessage(const std::wstring& source, const std::wstring& text, bool isText = true) {
    Object* args = rt.make("message", kMessageArgs);
    args->slots[slot::message::getSource] = [source](Object&, Word out, Word, Word) {
      *reinterpret_cast<LPWSTR*>(out) = taskText(source);
      return S_OK;
    };
    args->slots[slot::message::TryGetWebMessageAsString] = [text, isText](Object&, Word out, Word, Word) {
      if (!isText) return E_INVALIDARG;
      *reinterpret_cast<LPWSTR*>(out) = taskText(text);
      return S_OK;
    };
    return callSlot(messageHandler, slot::Invoke, static_cast<void*>(view), static_cast<void*>(args));
  }

  // The page asks for a new window showing `uri`; returns the args object.
  Object* requestNewWindow(const std::wstring& uri) {
    Object* args = rt.make("newWindow", kNewWindowArgs);
    args->slots[slot::newWindow::getUri] = [uri](Object&, Word out, Word, Word) {
      *reinterpret_cast<LPWSTR*>(out) = taskText(uri);
      return S_OK;
    };
    callSlot(newWindowHandler, slot::Invoke, static_cast<void*>(view), static_cast<void*>(args));
    return args;
  }
};

}  // namespace qa::test::wv2
