// Windows backend only: the part of the WebView2 COM interfaces this backend calls, declared from
// their documented definitions (mingw-w64 ships no WebView2 headers). Each interface lists every
// method up to the last one used, in the documented order, since the order is the vtable; methods
// the backend never calls are declared with placeholder argument types of the same width.
#pragma once

#include <objidl.h>
#include <windows.h>

#include <cstdint>

namespace tolvane::framework::webview2 {

using Unused = void*;  // a pointer-sized argument of a method this backend never calls

// An add_ method writes the token through its pointer and the matching remove_ method takes it
// back by value, so the struct has to stay eight bytes wide.
struct EventRegistrationToken {
  __int64 value;
};

// Passed by value to AddWebResourceRequestedFilter, where 0 matches resources of every type. The
// enum is int-sized under Windows compilers, which is the width the call expects.
enum WebResourceContext { kWebResourceContextAll = 0 };

// Declared ahead because the handler interfaces below take pointers to these types before their
// definitions appear.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
// Treated as opaque: CreateWebResourceResponse hands one out and put_Response takes it, so the
// methods inherited from IUnknown are enough. The object is made by the runtime, so leaving its
// later methods undeclared doesn't change its real vtable.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// Comes from GetDeferral on the request event. The request stays pending after the handler returns
// until Complete is called, so each path that takes a deferral has to complete it, failures
// included.
struct ICoreWebView2Deferral : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Complete() = 0;
};

struct ICoreWebView2HttpHeadersCollectionIterator : IUnknown {
  // Both strings are allocated for the caller, who releases them with CoTaskMemFree. The iterator
  // starts on the first header, so a loop checks get_HasCurrentHeader before the first read; an
  // empty collection has no current header.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) = 0;
};

// Only GetIterator has a named argument here; the five methods before it hold its place. IUnknown
// takes slots 0 to 2, these five take 3 to 7, and GetIterator lands in slot 8. Removing or
// reordering one would make the call run a different method.
struct ICoreWebView2HttpRequestHeaders : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR, LPWSTR*) = 0;
  // The real argument receives an interface pointer. A pointer to Unused has the same width, so
  // the signature keeps its shape without declaring that interface.
  virtual HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, Unused*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR, LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** iterator) = 0;
};

// The put_ methods sit between the getters because each property has a getter slot followed by a
// setter slot. Strings from get_Uri and get_Method belong to the caller and are freed with
// CoTaskMemFree; the stream and headers come back as references that the caller must Release.
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) = 0;
  // Setting a response answers the request from the host; if none is set, the request goes on as
  // usual. With a deferral taken, the response has to be set before Complete.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  // Needed when the answer isn't ready by the time the handler returns; without it, the event is
  // finished as soon as Invoke returns.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(Unused*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
  // TRUE stops the navigation. These arguments offer no deferral, so the decision has to be made
  // before the handler returns. Five methods come before this one, which puts it in slot 8.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// The completion and event handlers: the backend implements these.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // On failure, result holds the error and environment can't be used. The pointer is borrowed for
  // the length of the call, so an implementation that keeps it must AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Follows the same rule as the environment handler: check result first, and AddRef the
  // controller to keep it, since the last reference also keeps the view's host object alive.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
struct ICoreWebView2ContentLoadingEventHandler : IUnknown {
  // The arguments are typed as plain IUnknown because nothing specific to this event is declared
  // for them. The pointer has the same width, so the signature still matches.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // The script's value arrives as JSON text: a string result keeps its quotes and escapes and has
  // to be parsed, and undefined arrives as null. The text is valid only during the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The id is the value RemoveScriptToExecuteOnDocumentCreated takes, so it must be copied during
  // the call if the script is to be removed later.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

// Properties come as getter and setter pairs, and both halves of a pair need their slot even when
// only one is called. For example, put_AreDevToolsEnabled is the tenth method, slot 12 after the
// three of IUnknown, and put_IsZoomControlEnabled is the sixteenth, slot 18.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(Unused) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(Unused*) = 0;
  // TRUE with no window supplied through put_NewWindow means that no popup opens, leaving the host
  // free to deal with the address from get_Uri itself.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  // The enumeration is received through an int pointer, which has the same size, so callers
  // compare the number with the documented values.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;  // COREWEBVIEW2_PROCESS_FAILED_KIND
};
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// The view's main interface, obtained from the controller's get_CoreWebView2. The order matters
// most here because of its length: AddWebResourceRequestedFilter is the 55th method, slot 57, so a
// single line missing above it would shift it and each method after the gap. Events this header
// gives no handler type take Unused in place of the handler.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  // Returns once the navigation is started, not when the page has loaded. Handlers, filters and
  // document-created scripts that must apply to the first page therefore have to be in place
  // before this call.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) = 0;
  // Raised when a navigation begins to load new content, after NavigationStarting and before
  // scripts of the new document run. A navigation within the same page doesn't raise it.
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                       EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) = 0;
  // The script runs in each document created afterwards, before the page's own scripts, but not in
  // one already loaded. Registration is asynchronous, and its outcome reaches the handler.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) = 0;
  // Runs in the document that is loaded at the time and returns before the result is known; the
  // value comes through the handler.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  // The image format is an enumeration passed as int, and the completion handler is an unused
  // pointer; both keep the width of the documented arguments.
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, Unused) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, Unused) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, Unused*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, Unused) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) = 0;
  // Adding the handler isn't enough by itself: the event is raised only for requests that match a
  // filter added with AddWebResourceRequestedFilter.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) = 0;
  // The address may hold the wildcards * and ?, and a request has to match both the pattern and
  // the context to raise the event.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;
};

// Ties a view to its parent window: placement, visibility, focus and closing go through here,
// while page content goes through ICoreWebView2. The 23 methods fill slots 3 to 25, and
// ICoreWebView2Controller4 continues from slot 26, so an omission here would also shift that
// interface.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  // The rectangle is in the parent's client coordinates. The view doesn't follow the parent's size
  // by itself, so it must be set again after a resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  // The reason is an enumeration passed as int, telling whether focus arrives by program or by
  // tabbing forwards or backwards.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down, after which calls on it fail; it should come before the parent window and
  // the last references are gone.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Hands out a counted reference, which the caller must Release apart from the controller's own.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// The controller's later versions, reached through QueryInterface; only what this backend calls.
struct ICoreWebView2Controller4 : ICoreWebView2Controller {
  // ICoreWebView2Controller2
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Unused) = 0;
  // The documented argument is a struct of four bytes, one each for alpha, red, green and blue.
  // Passed by value it travels like a 32-bit integer on x64, so this type keeps the call
  // compatible.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(std::uint32_t) = 0;
  // ICoreWebView2Controller3
  virtual HRESULT STDMETHODCALLTYPE get_RasterizationScale(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RasterizationScale(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(Unused, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_RasterizationScaleChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BoundsMode(int*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_BoundsMode(int) = 0;
  // ICoreWebView2Controller4
  virtual HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL*) = 0;
  // The twelfth method added to the base controller: 26 base slots plus 11 before it give slot 37.
  // An older runtime's controller has a shorter table, so the pointer must come from a successful
  // QueryInterface for kIidController4, not from a cast.
  virtual HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // Returns before the controller exists; the handler gets it later on the same thread, which has
  // to keep pumping messages for that to happen.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // Headers are one string of "Name: value" entries separated by line breaks. The response is a
  // counted reference; after it is given to put_Response, the caller still releases its own.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
};

// Interface identifiers, as documented.
inline constexpr GUID kIidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// A handler's QueryInterface compares the requested id with the one for its own interface and with
// IUnknown's, and answers E_NOINTERFACE to others. A wrong digit would make the runtime's query
// fail although the vtable is right.
inline constexpr GUID kIidControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIidWebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIidNavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIidContentLoadingEventHandler = {
    0x364471e7, 0xf2be, 0x4910, {0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b}};
inline constexpr GUID kIidExecuteScriptCompletedHandler = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr GUID kIidNewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIidProcessFailedEventHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
// The one id here that is for asking rather than answering: it is passed to the controller's
// QueryInterface, which fails on runtimes older than this interface.
inline constexpr GUID kIidController4 = {
    0x97d418d5, 0xa426, 0x4e49, {0xa1, 0x51, 0xe1, 0xa1, 0x0f, 0x32, 0x7d, 0x9e}};
inline constexpr GUID kIidAddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};

}  // namespace tolvane::framework::webview2
