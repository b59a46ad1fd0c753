// Test doubles of the web view's COM objects, written from the SDK's interface declarations
// (webview2_stubs.h holds every method as E_NOTIMPL; these override what the web view layer
// calls). Each keeps its own reference count, independent of the code under test, and every fake
// alive is counted, so a test can tell that the references were balanced in the end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "com.h"
#include "webview2_stubs.h"

namespace tavo::win::fakes {

// Plays the browser's side of the web view, moved by the test. Calls from the web view layer are
// recorded in public fields or parked, and the test raises an Event or completes a Pending when
// the layer is to be called back. The environment parks the request for a controller, the
// controller hands out the view, and the view records filters, scripts, navigations and posted
// messages. The fakes share the count returned here by reference, raised in the Fake constructor
// and lowered in its destructor, so a test can compare it with zero and set it back.
inline int& fakesAlive() {
  static int alive = 0;
  return alive;
}

// Copies the text into COM task memory, because the receiver of an LPWSTR out-parameter frees it
// with CoTaskMemFree. The extra element is for the terminator: "abc" takes 4 wide characters.
// Yields null when the allocation fails.
inline LPWSTR coString(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) wcscpy(out, text.c_str());
  return out;
}

// The reference count and QueryInterface of a fake implementing the chain of interfaces of
// `Stub`, answering the ids in `answers` (single inheritance: one pointer serves the chain).
template <class Stub>
class Fake : public Stub {
 public:
  // The vector keeps pointers to the ids, not copies, so they must outlive the fake; the SDK's IID
  // constants do.
  explicit Fake(std::vector<const IID*> answers) : answers_(std::move(answers)) { ++fakesAlive(); }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  // A plain increment, not an interlocked one: a fake must not be shared between threads that run
  // at the same time.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied to a local first, because references_ no longer exists once the object
    // has deleted itself.
    ULONG left = --references_;
    // Deleting itself means that a fake has to be created with new, and that its pointer is dead
    // for whoever gave up the last reference.
    if (left == 0) delete this;
    return left;
  }
  // Follows the COM contract: a null out is E_POINTER, and an id that is not answered leaves null
  // in *out with E_NOINTERFACE, so a caller that ignores the result finds no stale pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown is answered by each fake without being listed in its ids.
    bool answered = IsEqualIID(iid, __uuidof(IUnknown));
    // The list decides, not the C++ base class. A fake may implement the methods of a later
    // interface and still deny having it, which is how an older runtime is played.
    for (const IID* id : answers_) answered = answered || IsEqualIID(iid, *id);
    if (!answered) return E_NOINTERFACE;
    *out = static_cast<Stub*>(this);
    // The pointer handed out carries a reference of its own, which the caller has to release.
    AddRef();
    return S_OK;
  }
  // Lets a test check how many owners are left; COM itself has no call to read the count without
  // changing it.
  ULONG references() const { return references_; }

 protected:
  // Virtual, so that the delete in Release runs the derived fake's destructor and its ComPtr and
  // Event members give back what they hold.
  virtual ~Fake() { --fakesAlive(); }

 private:
  std::vector<const IID*> answers_;
  // Starts at one, the reference of whoever wrote new. That is why the fakes are wrapped with
  // ComPtr::adopt: adding another reference there would leave one over at the end.
  ULONG references_ = 1;
};

// One event of a fake: handlers held as the web view holds them, released on removal.
template <class Handler>
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Handlers still registered are released without being counted in releasedToZero_, which is
  // about removals.
  ~Event() {
    for (auto& [token, handler] : handlers_) handler->Release();
  }

  // Registers the handler with a reference of its own. Registering the same handler twice gives
  // two entries with two tokens and two references.
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    handler->AddRef();
    // Tokens count up from 1 and are not used again after a removal, so a zeroed token matches no
    // registration.
    token->value = next_;
    handlers_[next_++] = handler;
    ++added_;
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    auto it = handlers_.find(token.value);
    if (it == handlers_.end()) return S_OK;  // as the web view: an unknown token is no error
    // Counted when the registration held the last reference. If the layer still keeps one, or
    // raise is running this very handler, Release returns more than zero and nothing is counted
    // here.
    if (it->second->Release() == 0) ++releasedToZero_;
    handlers_.erase(it);
    return S_OK;
  }
  template <class... Args>
  HRESULT raise(Args... args) {
    HRESULT result = S_OK;
    // Iterates over a copy, because a handler may add or remove registrations while it runs and
    // that would disturb a walk over the member itself.
    auto handlers = handlers_;
    for (auto& [token, handler] : handlers) {
      // Held while it runs, as the web view does; a handler that removes itself meanwhile has its
      // last reference go here.
      handler->AddRef();
      HRESULT one = handler->Invoke(args...);
      if (FAILED(one)) result = one;
      // Asked of the live map, not of the copy, to learn whether the handler was removed while it
      // ran.
      bool removed = handlers_.find(token) == handlers_.end();
      // Completes the count that remove could not make. A handler with one reference goes to 2
      // before Invoke, its own removal brings it to 1 and counts nothing, and this Release brings
      // it to 0.
      if (handler->Release() == 0 && removed) ++releasedToZero_;
    }
    return result;
  }
  std::size_t count() const { return handlers_.size(); }
  // Counts registrations ever made and does not go down on removal, unlike count().
  int added() const { return added_; }
  // Handlers whose last reference went with their removal.
  int releasedToZero() const { return releasedToZero_; }

 private:
  std::map<INT64, Handler*> handlers_;
  INT64 next_ = 1;
  int added_ = 0;
  int releasedToZero_ = 0;
};

// A completion handler handed to the fake, invoked later as the web view does.
template <class Handler>
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { reset(); }

  // Takes a reference so that the handler survives until it is completed or dropped. The handler
  // must not be null, since it is used at once.
  void hold(Handler* handler) {
    handler->AddRef();
    handlers_.push_back(handler);
  }
  template <class... Args>
  void complete(Args... args) {
    // The list is emptied before the first Invoke, so a handler that starts another operation from
    // its callback adds to a fresh list. That new entry waits for the next complete.
    auto handlers = std::move(handlers_);
    // A moved-from vector is valid but its content is unspecified; clear makes it certainly empty.
    handlers_.clear();
    for (Handler* handler : handlers) {
      handler->Invoke(args...);
      // Reaches zero when the layer kept no reference to its completion handler beyond the call.
      if (handler->Release() == 0) ++releasedToZero_;
    }
  }
  std::size_t count() const { return handlers_.size(); }
  int releasedToZero() const { return releasedToZero_; }
  // Drops the handlers not completed, as a web view that goes away does.
  void reset() {
    for (Handler* handler : handlers_) handler->Release();
    handlers_.clear();
    // The count starts afresh too, so one Pending can serve several creations within a test.
    releasedToZero_ = 0;
  }

 private:
  std::vector<Handler*> handlers_;
  int releasedToZero_ = 0;
};

// Answers the settings interfaces up to the sixth whatever the view's age: a view made as an older
// runtime hands out the same settings object.
class FakeSettings final : public Fake<StubICoreWebView2Settings6> {
 public:
  FakeSettings()
      : Fake({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
              &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5,
              &IID_ICoreWebView2Settings6}) {}

  // What was put, keyed by property name. A property the layer did not set has no entry, which a
  // test can tell apart from one set to FALSE.
  std::map<std::string, BOOL> values;

// Generates the put_ override and records under the stringized name, so put_IsScriptEnabled(TRUE)
// leaves values["IsScriptEnabled"] at TRUE. Getters are not generated and keep the stub's answer.
#define TAVO_FAKE_SETTING(Name)                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {              \
    values[#Name] = value;                                                 \
    return S_OK;                                                           \
  }
  TAVO_FAKE_SETTING(AreDevToolsEnabled)
  TAVO_FAKE_SETTING(IsZoomControlEnabled)
  TAVO_FAKE_SETTING(AreHostObjectsAllowed)
  TAVO_FAKE_SETTING(IsWebMessageEnabled)
  TAVO_FAKE_SETTING(IsStatusBarEnabled)
  TAVO_FAKE_SETTING(AreDefaultContextMenusEnabled)
  TAVO_FAKE_SETTING(AreBrowserAcceleratorKeysEnabled)
  TAVO_FAKE_SETTING(IsPinchZoomEnabled)
  TAVO_FAKE_SETTING(IsSwipeNavigationEnabled)
  TAVO_FAKE_SETTING(IsScriptEnabled)
#undef TAVO_FAKE_SETTING
};

class FakeRequest final : public Fake<StubICoreWebView2WebResourceRequest> {
 public:
  explicit FakeRequest(std::wstring uri) : Fake({&IID_ICoreWebView2WebResourceRequest}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coString(uri_);
    return S_OK;
  }

 private:
  std::wstring uri_;
};

class FakeResponse final : public Fake<StubICoreWebView2WebResourceResponse> {
 public:
  // In the initializers the inner names are the parameters and the outer ones the members, which
  // is why the same word appears twice.
  FakeResponse(IStream* content, int status, std::wstring reason, std::wstring headers)
      : Fake({&IID_ICoreWebView2WebResourceResponse}),
        content(content),
        status(status),
        reason(std::move(reason)),
        headers(std::move(headers)) {}

  // The body, read from the stream as the web view would.
  std::string body() const {
    std::string out;
    if (!content) return out;
    LARGE_INTEGER start{};
    // Rewinds first, because the stream position is shared with whoever wrote or read it before.
    // It also lets a test call body more than once.
    content->Seek(start, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    // Each pass appends just the bytes reported as read: 10000 bytes arrive as 4096, 4096 and
    // 1808, and the following read of 0 ends the loop. A failing read ends it too, with what was
    // gathered so far.
    ULONG read = 0;
    while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) out.append(buffer, read);
    return out;
  }
  // The value of one header line ("" when absent), and how many lines carry that name.
  std::wstring header(const std::wstring& name, int* count = nullptr) const {
    std::wstring value;
    int found = 0;
    std::size_t at = 0;
    // Equality is let in for headers that end with CRLF: substr at the very end gives an empty
    // line instead of throwing, and no npos is carried into the next round.
    while (at <= headers.size()) {
      std::size_t end = headers.find(L"\r\n", at);
      std::wstring line = headers.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
      // The length check comes first, so that the character after the name exists when it is
      // compared with the colon. Without the colon "Content" would match "Content-Type".
      if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
          line[name.size()] == L':') {
        value = line.substr(name.size() + 1);
        // Drops one space after the colon; further spaces stay part of the value.
        if (!value.empty() && value.front() == L' ') value.erase(0, 1);
        ++found;
      }
      if (end == std::wstring::npos) break;
      at = end + 2;
    }
    if (count) *count = found;
    return value;
  }

  ComPtr<IStream> content;
  int status;
  std::wstring reason;
  std::wstring headers;
};

class FakeResourceArgs final : public Fake<StubICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit FakeResourceArgs(const std::wstring& uri)
      : Fake({&IID_ICoreWebView2WebResourceRequestedEventArgs}),
        request(ComPtr<ICoreWebView2WebResourceRequest>::adopt(new FakeRequest(uri))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    // The caller owns the pointer it gets, while the fake keeps its own reference for later calls.
    request->AddRef();
    *out = request.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    // A parameter passed in is borrowed, so the fake holds a reference of its own instead of
    // adopting the caller's.
    response = ComPtr<ICoreWebView2WebResourceResponse>(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    return S_OK;
  }
  // Null when the layer left the request unanswered. The downcast holds as long as the response
  // came from FakeEnvironment, which creates FakeResponse objects.
  FakeResponse* answer() const { return static_cast<FakeResponse*>(response.get()); }

  ComPtr<ICoreWebView2WebResourceRequest> request;
  ComPtr<ICoreWebView2WebResourceResponse> response;
};

class FakeMessageArgs final : public Fake<StubICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // `text` null: the page posted something other than a string.
  FakeMessageArgs(std::wstring source, const wchar_t* text)
      : Fake({&IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(std::move(source)),
        isString_(text != nullptr),
        text_(text ? text : L"") {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = coString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = nullptr;
    // The result a real web view gives for a message that is not a string; *text is already null
    // by then.
    if (!isString_) return E_INVALIDARG;
    *text = coString(text_);
    return S_OK;
  }
  // Gives a fixed text that shows just the kind of message, not its content, so a test cannot use
  // it to check what was posted.
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    *json = coString(isString_ ? L"\"...\"" : L"{}");
    return S_OK;
  }

 private:
  std::wstring source_;
  bool isString_;
  std::wstring text_;
};

class FakeNavigationArgs final : public Fake<StubICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit FakeNavigationArgs(std::wstring uri)
      : Fake({&IID_ICoreWebView2NavigationStartingEventArgs}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancelled = value;
    return S_OK;
  }
  // Starts FALSE, so a navigation that no handler touched reads as allowed.
  BOOL cancelled = FALSE;

 private:
  std::wstring uri_;
};

class FakeNewWindowArgs final : public Fake<StubICoreWebView2NewWindowRequestedEventArgs> {
 public:
  FakeNewWindowArgs() : Fake({&IID_ICoreWebView2NewWindowRequestedEventArgs}) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coString(L"https://example.com/");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
    // Counts instead of keeping the view, since the tests ask whether a window was supplied at
    // all.
    ++newWindows;
    return S_OK;
  }
  BOOL handled = FALSE;
  int newWindows = 0;
};

class FakeDownloadOperation final : public Fake<StubICoreWebView2DownloadOperation> {
 public:
  explicit FakeDownloadOperation(std::wstring uri)
      : Fake({&IID_ICoreWebView2DownloadOperation}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                             EventRegistrationToken* token) override {
    return stateChanged.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken token) override {
    return stateChanged.remove(token);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* value) override {
    *value = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
    *path = coString(resultPath);
    return S_OK;
  }
  // Sets the state before raising the event, because the event carries no state and a handler has
  // to ask get_State for it. The handler may remove itself meanwhile; raise allows for that.
  void finish(COREWEBVIEW2_DOWNLOAD_STATE end) {
    state = end;
    stateChanged.raise(static_cast<ICoreWebView2DownloadOperation*>(this),
                       static_cast<IUnknown*>(nullptr));
  }

  Event<ICoreWebView2StateChangedEventHandler> stateChanged;
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  // Stays empty until the starting event's put_ResultFilePath sets it; the proposed path is not
  // copied here.
  std::wstring resultPath;

 private:
  std::wstring uri_;
};

class FakeDownloadArgs final : public Fake<StubICoreWebView2DownloadStartingEventArgs> {
 public:
  FakeDownloadArgs(const std::wstring& uri, std::wstring proposedPath)
      : Fake({&IID_ICoreWebView2DownloadStartingEventArgs}),
        operation(ComPtr<FakeDownloadOperation>::adopt(new FakeDownloadOperation(uri))),
        resultPath(std::move(proposedPath)) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
    operation->AddRef();
    *out = operation.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
    *path = coString(resultPath);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    resultPath = path;
    // Written to both objects, so that a handler which later asks the operation sees the path
    // chosen while the download was starting.
    operation->resultPath = path;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancelled = value;
    return S_OK;
  }

  // Kept under its concrete type, so that a test can finish the download and look at its handlers.
  ComPtr<FakeDownloadOperation> operation;
  std::wstring resultPath;
  BOOL cancelled = FALSE;
};

// Adds no answers of its own: for the layer the arrival of the event is what counts.
class FakeContentLoadingArgs final : public Fake<StubICoreWebView2ContentLoadingEventArgs> {
 public:
  FakeContentLoadingArgs() : Fake({&IID_ICoreWebView2ContentLoadingEventArgs}) {}
};

class FakeProcessFailedArgs final : public Fake<StubICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FakeProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Fake({&IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// The interfaces of a web view runtime: a current one, or an older one that stops at _4.
inline std::vector<const IID*> webViewInterfaces(bool current) {
  std::vector<const IID*> out{&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3,
                              &IID_ICoreWebView2_4};
  if (current) {
    out.insert(out.end(),
               {&IID_ICoreWebView2_5, &IID_ICoreWebView2_6, &IID_ICoreWebView2_7,
                &IID_ICoreWebView2_8, &IID_ICoreWebView2_9, &IID_ICoreWebView2_10,
                &IID_ICoreWebView2_11, &IID_ICoreWebView2_12, &IID_ICoreWebView2_13,
                &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
                &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19,
                &IID_ICoreWebView2_20, &IID_ICoreWebView2_21, &IID_ICoreWebView2_22});
  }
  return out;
}

// Implements the methods of the 22nd interface in either case; passing false merely shortens the
// list that QueryInterface answers, so the layer has to fall back to older calls.
class FakeWebView final : public Fake<StubICoreWebView2_22> {
 public:
  explicit FakeWebView(bool current = true)
      : Fake(webViewInterfaces(current)), settings(ComPtr<FakeSettings>::adopt(new FakeSettings())) {}

  struct Script {
    std::wstring text;
  };
  // A snapshot taken inside Navigate. It proves the order of the set-up, which the final counts
  // alone could not show.
  struct Navigation {
    std::wstring url;
    std::size_t scriptsCompleted;  // scripts whose addition had completed by then
    std::size_t watchedEvents;     // handlers registered by then
    std::size_t filters;
  };

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings->AddRef();
    *out = settings.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    // This older call has no argument for request sources, so the record says documents and a test
    // can tell which of the two calls was made.
    filters.push_back({uri, context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) override {
    filters.push_back({uri, context, sources});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    // Fails before anything is recorded or held, as a call that was refused outright.
    if (failScripts) return E_FAIL;
    scripts.push_back({script});
    // The handler is optional. A script added without one is listed in scripts but is not counted
    // as completed later.
    if (handler) scriptsPending.hold(handler);
    return S_OK;
  }
  // Completes the pending script additions, each with `result`.
  void completeScripts(HRESULT result = S_OK) {
    // Added up before the handlers run, because the last of them may navigate at once. With three
    // scripts pending, Navigate then records 3; counting afterwards would record 0. Failed
    // additions count as well.
    scriptsCompletedSoFar += scriptsPending.count();
    scriptsPending.complete(result, static_cast<LPCWSTR>(L"script-id"));
  }
  // Merely records. NavigationStarting is not raised from here, so a test that wants the event
  // raises it itself.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigations.push_back({uri, scriptsCompletedSoFar, watchedEvents(), filters.size()});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    documents.emplace_back(html);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    posted.emplace_back(json);
    return S_OK;
  }

// Generates the add_ and remove_ overrides and a public Event of the same name, so that a test
// raises the event with view->Name.raise(...). An event added here also belongs in the three sums
// below.
#define TAVO_FAKE_EVENT(Name, Handler)                                                        \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    return Name.add(handler, token);                                                          \
  }                                                                                           \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {            \
    return Name.remove(token);                                                                \
  }                                                                                           \
  Event<Handler> Name;
  TAVO_FAKE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  TAVO_FAKE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  TAVO_FAKE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  TAVO_FAKE_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  TAVO_FAKE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  TAVO_FAKE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  TAVO_FAKE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  TAVO_FAKE_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler)
  TAVO_FAKE_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler)
#undef TAVO_FAKE_EVENT

  std::size_t watchedEvents() const {
    return WebResourceRequested.count() + WebMessageReceived.count() + NavigationStarting.count() +
           FrameNavigationStarting.count() + NewWindowRequested.count() + ContentLoading.count() +
           ProcessFailed.count() + DownloadStarting.count() + FrameCreated.count();
  }
  int handlersAdded() const {
    return WebResourceRequested.added() + WebMessageReceived.added() + NavigationStarting.added() +
           FrameNavigationStarting.added() + NewWindowRequested.added() + ContentLoading.added() +
           ProcessFailed.added() + DownloadStarting.added() + FrameCreated.added();
  }
  // Compared with handlersAdded: equal sums mean that each removal also dropped the handler's last
  // reference.
  int handlersReleasedToZero() const {
    return WebResourceRequested.releasedToZero() + WebMessageReceived.releasedToZero() +
           NavigationStarting.releasedToZero() + FrameNavigationStarting.releasedToZero() +
           NewWindowRequested.releasedToZero() + ContentLoading.releasedToZero() +
           ProcessFailed.releasedToZero() + DownloadStarting.releasedToZero() +
           FrameCreated.releasedToZero();
  }

  ComPtr<FakeSettings> settings;
  struct Filter {
    std::wstring uri;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources;
  };
  std::vector<Filter> filters;
  std::vector<Script> scripts;
  Pending<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> scriptsPending;
  std::size_t scriptsCompletedSoFar = 0;
  std::vector<Navigation> navigations;
  std::vector<std::wstring> posted;
  std::vector<std::wstring> documents;  // shown with NavigateToString
  bool failScripts = false;
};

class FakeController final : public Fake<StubICoreWebView2Controller2> {
 public:
  // Keeps a reference to the view for its whole life, so an untouched view has two owners, the
  // test and this controller.
  explicit FakeController(ComPtr<FakeWebView> view)
      : Fake({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2}), view(std::move(view)) {}

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // A closed controller hands out no view, so a layer that asks too late sees an error.
    if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    view->AddRef();
    *out = view.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    ++focused;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
    background = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Counted, not just flagged, so that closing twice shows.
    ++closed;
    return S_OK;
  }

  ComPtr<FakeWebView> view;
  // Bounds and visibility start at -1, which tells "not set yet" apart from an empty rectangle or
  // FALSE.
  RECT bounds{-1, -1, -1, -1};
  BOOL visible = -1;
  int focused = 0;
  int closed = 0;
  COREWEBVIEW2_COLOR background{};
};

class FakeEnvironment final : public Fake<StubICoreWebView2Environment> {
 public:
  FakeEnvironment() : Fake({&IID_ICoreWebView2Environment}) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    // Success here means that the creation has begun. The controller itself arrives when the test
    // completes the pending handler.
    controllersPending.hold(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status,
                                                      LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    *out = new FakeResponse(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }

  Pending<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controllersPending;
};

}  // namespace tavo::win::fakes
