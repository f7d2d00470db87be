/*
 * Describes, as C++ abstract structs, the binary layout through which the program and the web view
 * runtime call each other. Control starts at the environment, which creates a controller
 * asynchronously; the controller is tied to a parent window and hands out the view, and the view
 * hands out its settings. Results and events travel the other way: the program implements the
 * handler interfaces and the runtime calls their Invoke. The identifiers at the end, with iidOf,
 * let a handler recognise its own interface when it is queried. Order is the contract throughout,
 * because inserting, removing or reordering a virtual method redirects the calls after it without
 * a compile error.
 */
#pragma once
// The few COM interfaces of Microsoft's WebView2 control that the main window
// uses. mingw-w64 ships no WebView2 header, so they are declared here from
// the published interface definitions: each with its published IID and its
// methods in the published order up to the last one called, since a virtual
// call reaches a method only by its place in the table. Methods this program
// never calls keep their place with loose parameter types.
//
// tests/windows/webview2_slots_test.cpp checks every method called here
// against its published slot number with a fake that knows only slot numbers.

#include <windows.h>
// after windows.h, which it needs
#include <unknwn.h>

#include <cstdint>

// A COM interface has no destructor in its table (a virtual one would take
// slots), so GCC's warning about that does not apply to these declarations.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace qa::platform::win::webview2 {

// The token an event registration answers with.
struct EventToken {
  // The token is passed by value to the remove_ methods, so the struct must stay a plain
  // eight-byte value; another member or a non-trivial copy constructor would change how it is
  // passed.
  std::int64_t value;
};

// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC.
inline constexpr int kMoveFocusProgrammatic = 0;

// The handlers below take pointers to these types before their definitions appear. A pointer needs
// only the name, so these declarations break the circle between the handlers and the interfaces
// that accept them.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;

// ---- Completion and event handlers (implemented by this program) ----------

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Inherits the three IUnknown slots, 0 to 2, so Invoke sits at slot 3, as it does in the other
  // handlers here. Check errorCode before touching result, which is usable only on success. The
  // pointer is borrowed for the length of the call: an implementation that keeps the environment
  // must AddRef it and Release it later.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* result) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Receives the outcome of CreateCoreWebView2Controller. As with the environment, a controller
  // kept beyond this call needs its own reference; dropping the last one takes the web view away
  // with it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* result) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  // Runs once for each message the page posts, not once per registration, so the handler object
  // has to outlive a single call. Both pointers are borrowed; read the text from args before
  // returning.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  // The decision about the new window is made on args before Invoke returns, unless a deferral is
  // taken, and the declarations here include no deferral method.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The id names the added script and is what RemoveScriptToExecuteOnDocumentCreated expects. The
  // string belongs to the caller, so copy it if it is needed after the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};

// ---- Interfaces of the control (implemented by the runtime) ---------------

struct ICoreWebView2Environment : IUnknown {
  // The HRESULT says only whether creation was started; the controller or a later failure arrives
  // through the handler. That callback is delivered by the calling thread's message loop, so
  // blocking this thread while waiting for it would deadlock.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
};

// The host side of the web view: its place, visibility, focus and lifetime in the parent window.
// The content side is reached through get_CoreWebView2.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;                                   // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;                                    // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;                                         // 5
  // The rectangle is relative to the parent's client area and holds edges, not a size: to fill a
  // client area of 1180 by 820, pass {0, 0, 1180, 820}. The control does not follow its parent's
  // size by itself, so this has to be called again after a resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                                          // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoomFactor) = 0;                               // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) = 0;                                // 8
  // Event methods come in pairs: add_ fills in the token that the matching remove_ takes. The
  // handler is typed as plain IUnknown here, so the compiler would accept an object with the wrong
  // Invoke; declare the exact handler interface before starting to use such an event.
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, EventToken* token) = 0;      // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken token) = 0;                       // 10
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoomFactor) = 0;           // 11
  // The reason is a C enum in the published interface, passed as an int of the same size;
  // kMoveFocusProgrammatic is the value declared for it above.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;                                            // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, EventToken* token) = 0;     // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken token) = 0;                      // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, EventToken* token) = 0;               // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken token) = 0;                                // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, EventToken* token) = 0;              // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken token) = 0;                               // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventToken* token) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken token) = 0;                   // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parentWindow) = 0;                             // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) = 0;                              // 22
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;                              // 23
  // Shuts the web view down explicitly, rather than leaving that to the last Release, which other
  // reference holders could delay.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                                          // 24
  // Returns a counted reference, so the caller must Release it. This is the last slot declared: 3
  // inherited ones plus the 23 methods here give slots 0 to 25.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;                   // 25
};

// The content side: navigation, scripts, messages and page events. Because calls go by slot,
// Navigate at slot 5 is read 5 × 8 = 40 bytes into the table on a 64-bit build; one method missing
// above it would make the same call land on NavigateToString.
struct ICoreWebView2 : IUnknown {
  // The settings object comes back with a reference the caller must Release.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;                      // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                                             // 4
  // Success means the navigation was accepted, not that the page loaded. Scripts and event
  // handlers the first page depends on should be registered before this call.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                                               // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;                               // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown* handler, EventToken* token) = 0;        // 7
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken token) = 0;                         // 8
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler, EventToken* token) = 0;            // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken token) = 0;                             // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler, EventToken* token) = 0;             // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken token) = 0;                              // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler, EventToken* token) = 0;            // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken token) = 0;                             // 14
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown* handler, EventToken* token) = 0;       // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken token) = 0;                        // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown* handler, EventToken* token) = 0;   // 17
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken token) = 0;                    // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* handler, EventToken* token) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken token) = 0;                   // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler, EventToken* token) = 0;       // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken token) = 0;                        // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, EventToken* token) = 0;       // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken token) = 0;                        // 24
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler, EventToken* token) = 0;             // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken token) = 0;                              // 26
  // The script runs in documents created after it has been added, before their own scripts, and
  // not in the document already showing. Adding it is asynchronous, and the handler reports the id
  // when it is done.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;  // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;                // 28
  // Runs in the current document only, unlike a script added for document creation, so its effects
  // are lost at the next navigation.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, IUnknown* handler) = 0;              // 29
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int imageFormat, IUnknown* imageStream,
                                                   IUnknown* handler) = 0;                   // 30
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                            // 31
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;      // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) = 0;  // 33
  // Typed with the real handler interface, so the compiler checks the object passed in. The view
  // holds its own reference to the handler until the registration is removed or the view goes
  // away.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventToken* token) = 0;    // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) = 0;  // 35
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR methodName, LPCWSTR parametersAsJson,
                                                               IUnknown* handler) = 0;                             // 36
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) = 0;                                       // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* canGoBack) = 0;                                            // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* canGoForward) = 0;                                      // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                                                                  // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                                                               // 41
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR eventName, IUnknown** receiver) = 0;  // 42
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                                                    // 43
  // Without a handler that marks the request as handled, the runtime opens a popup window of its
  // own.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventToken* token) = 0;    // 44
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken token) = 0;  // 45
};

// Each property takes two slots, the getter first: the property at zero-based position k has its
// getter at 3 + 2k and its setter at 4 + 2k. AreDevToolsEnabled is at position 4, hence 11 and 12.
// Changes apply from the next navigation, so set them before navigating.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;                 // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;                  // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;             // 5
  // While this is off, messages posted by the page do not raise WebMessageReceived.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;              // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;              // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;               // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;              // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;               // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;   // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;    // 14
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) = 0;           // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;            // 16
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The address of the document that sent the message. Like the other string getters here, it
  // allocates the text, and the caller must release it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;                            // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* webMessageAsJson) = 0;        // 4
  // Fails when the page posted something other than a string, so check the result before using the
  // pointer; get_WebMessageAsJson also covers those other values.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;  // 5
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  // The address the new window was asked to open, in memory the caller frees with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                      // 3
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* newWindow) = 0;   // 4
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** newWindow) = 0;  // 5
  // TRUE suppresses the runtime's own popup, leaving the host to show the address elsewhere or to
  // drop it.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;                 // 6
};

// ---- Published interface identifiers --------------------------------------

inline constexpr GUID IID_ICoreWebView2Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID IID_ICoreWebView2Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID IID_ICoreWebView2 = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID IID_ICoreWebView2Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr GUID IID_ICoreWebView2WebMessageReceivedEventArgs = {
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
// The identifiers from here on belong to the handlers, and the runtime may query the program's
// objects for them. A wrong digit still compiles but makes QueryInterface refuse the interface the
// object really implements.
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_ICoreWebView2WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};

// The identifier each handler interface answers QueryInterface with.
template <typename I>
constexpr const GUID& iidOf();
// The general template has no definition, so iidOf compiles to something usable only for the
// handlers specialised below; a new handler interface needs its own specialisation. Being
// constexpr makes each one implicitly inline, which lets several source files include this header
// without duplicate definitions. The returned reference stays valid, since it names a constant
// with static storage.
template <>
constexpr const GUID& iidOf<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>() {
  return IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
}
template <>
constexpr const GUID& iidOf<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>() {
  return IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
}
template <>
constexpr const GUID& iidOf<ICoreWebView2WebMessageReceivedEventHandler>() {
  return IID_ICoreWebView2WebMessageReceivedEventHandler;
}
template <>
constexpr const GUID& iidOf<ICoreWebView2NewWindowRequestedEventHandler>() {
  return IID_ICoreWebView2NewWindowRequestedEventHandler;
}
template <>
constexpr const GUID& iidOf<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>() {
  return IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
}

}  // namespace qa::platform::win::webview2

#pragma GCC diagnostic pop
