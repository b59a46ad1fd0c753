/*
 * Hosts the page in a WebView2 control: it creates the control, answers the page's requests from
 * the embedded build, carries its command calls to the program and saves its downloads. Startup is
 * a chain of completions, from environment to controller to settings and event handlers to
 * scripts, and the first navigation comes last. A Session holds all the state and is shared with
 * the callbacks through weak pointers, so one that arrives after closing does nothing or just
 * closes what it was given. An error in the chain ends in Session::fail, which closes the session
 * and reports once. Commands are answered through a WebReply tied to the document that asked.
 */
#include "web_view.h"

#include <shlwapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "com.h"
#include "command_json.h"
#include "download_naming.h"
#include "serving.h"
#include "text.h"
#include "url.h"
#include "web_view_internal.h"
#include "windows_page_scripts.h"

namespace tavo::win {
namespace {

// The page build's policy, written beside index.html; sent with every document.
constexpr const char* kPolicyKey = "content-security-policy.txt";

// Render process ends that count as a crash loop: this many within this time.
constexpr std::size_t kCrashLoopEnds = 3;
constexpr std::chrono::seconds kCrashLoopWindow{60};

// Shown instead of the page after repeated ends of its process: calm, no script (it sits in an
// about:blank document of its own), its link loads the page again.
constexpr const wchar_t* kRecoveryDocument =
    L"<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>Tavo</title>"
    L"<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    L"background:#FFFCF7;color:#4A4540;font-family:system-ui,'Microsoft YaHei UI',sans-serif\">"
    L"<div style=\"text-align:center;line-height:1.7\">"
    L"<div style=\"font-size:1.3em;font-weight:600\">页面暂时无法显示</div>"
    L"<p>页面的进程接连意外结束，所以暂不自动重新加载。<br>你的任务保存在本机，没有丢失。</p>"
    L"<a href=\"https://tavo.localhost/\" style=\"display:inline-block;padding:6px 18px;"
    L"border-radius:8px;background:#5EAE8D;color:#fff;text-decoration:none\">重新加载</a>"
    L"</div></body></html>";

void logLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Builds the text for logs and onFailed from the system's message and the code. For 0x80070005 on
// an English system the trailing full stop and line break are trimmed, giving "Access is denied
// (0x80070005)". A result the system has no text for gives the code alone.
std::string describe(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text && length ? narrow(std::wstring_view(text, length)) : std::string();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, and the caller has to free
  // it with LocalFree. The message was copied by narrow before this.
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? std::string(code) : message + " (" + code + ")";
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr cuts the count to what is there, so text shorter than the prefix compares unequal and
  // does not throw.
  return text.substr(0, prefix.size()) == prefix;
}

// The file name part of a path the web view proposes.
std::wstring_view fileNameOf(std::wstring_view path) {
  // Both separators count: "C:\Users\a\report.pdf" gives "report.pdf". A path that ends in a
  // separator gives an empty name.
  std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

// Runs `body` only in the top document: WebView2 runs document-created scripts in frames too.
std::string topDocumentOnly(const std::string& body) {
  return "if (window.top === window) {\n" + body + "\n}\n";
}

// Runs `body` only in the top document of our origin.
std::string ownPageOnly(const std::string& body) {
  return std::string("if (window.top === window && window.location.origin === '") + kPageOrigin +
         "') {\n" + body + "\n}\n";
}

// WebReply holds a weak pointer to the session and Session creates replies, so the name is
// declared first and WebReply's destructor and settle are defined after both classes.
class Session;

// One page call's answer, posted back to the document that made the call, never to a later one.
class WebReply final : public CommandReply {
 public:
  // The document number is the session's count at the time of the call. Comparing it again in
  // settle is how a late answer is recognised.
  WebReply(std::weak_ptr<Session> session, long long id, std::string command,
           unsigned long long document)
      : session_(std::move(session)), id_(id), command_(std::move(command)), document_(document) {}
  ~WebReply() override;

  void resolveText(const std::string& text) override { settle(hostReplyJson(id_, text)); }
  void resolveNull() override { settle(hostReplyJson(id_, std::nullopt)); }
  void fail(const std::string& message) override { settle(hostErrorJson(id_, message)); }

 private:
  void settle(const std::string& json);

  std::weak_ptr<Session> session_;
  long long id_;
  std::string command_;
  unsigned long long document_;
  bool settled_ = false;
};

// Must be owned by a shared_ptr before start() runs: the callbacks are built from
// weak_from_this(), which is empty otherwise, and they would then all return without doing
// anything. The members are not locked, so calls and replies belong on the thread that created the
// web view, where WebView2 also delivers its events.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HWND parent, WebViewOptions options)
      : parent_(parent), options_(std::move(options)) {}
  ~Session() { close(); }

  void start(const EnvironmentFactory& factory);
  // The controller's own failures here change nothing the user could act on; as with the
  // window's other operations they are not reported.
  void resize(const RECT& bounds) {
    // Kept even without a controller, because the window may be sized while the web view is still
    // being created. configure() then applies the last value.
    bounds_ = bounds;
    if (controller_) controller_->put_Bounds(bounds);
  }
  void setVisible(bool visible) {
    visible_ = visible;
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }
  void focus() {
    if (controller_) {
      controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    } else {
      // The controller does not exist yet, so the wish is remembered and navigate() carries it out
      // once.
      focusWhenReady_ = true;
    }
  }
  void close();

  // The document a reply may still go to.
  unsigned long long document() const { return document_; }
  void post(const std::string& json) {
    // Empty before the controller has arrived and after close(). A command that finishes after
    // closing ends here without an answer.
    if (!view_) return;
    HRESULT posted = view_->PostWebMessageAsJson(widen(json).c_str());
    // The page then waits for this answer in vain; nothing else can reach it.
    if (FAILED(posted)) logLine("[tavo] cannot answer the page: " + describe(posted));
  }

 private:
  template <class Interface, class F>
  ComPtr<Interface> handler(F function) {
    // Each callback holds the session weakly and keeps it alive while it runs.
    std::weak_ptr<Session> weak = weak_from_this();
    // The arguments are the raw interface pointers WebView2 lends for the length of the call; a
    // method that needs one for longer must take its own reference, as onEnvironment does by
    // building a ComPtr.
    return makeHandler<Interface>([weak, function](auto... args) -> HRESULT {
      // The strong reference lasts until the method returns, so the session survives even when the
      // callback leads the program to destroy its WebView, for example from onFailed.
      auto self = weak.lock();
      if (!self || self->closed_) return S_OK;
      return (self.get()->*function)(args...);
    });
  }

  HRESULT onEnvironment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT onController(HRESULT result, ICoreWebView2Controller* controller);
  bool configure(std::string& error);
  bool applySettings(std::string& error);
  void addScripts();
  HRESULT onScriptAdded(HRESULT result, LPCWSTR id);
  void navigate();
  void fail(const std::string& message);

  HRESULT onResourceRequested(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT onMessage(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT onNavigationStarting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT onNewWindow(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT onDownload(ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args);
  HRESULT onContentLoading(ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
    // A new top document is loading, so replies to the previous one lapse: a call made while the
    // count was 4 is dropped in settle once this makes it 5.
    ++document_;
    return S_OK;
  }
  HRESULT onProcessFailed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args);

  std::optional<std::string> chooseDownloadPath(const std::string& url,
                                                const std::optional<std::string>& proposed);

  HWND parent_;
  WebViewOptions options_;
  std::string policy_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  // Each entry owns a reference to the view it was registered on, so close() has to clear the list
  // as well as run it for the view to be released.
  std::vector<std::function<void()>> removeHandlers_;
  // Empty until the first resize(). configure() then falls back to the parent's client area, so an
  // explicitly given empty rectangle is kept apart from none given.
  std::optional<RECT> bounds_;
  bool visible_ = true;
  bool focusWhenReady_ = false;
  // Set once and never cleared. failed_ goes with it when the session ended by an error; closed_
  // alone means the owner closed it, and then no failure is reported.
  bool closed_ = false;
  bool failed_ = false;
  // Scripts whose addition has not been confirmed yet; the one that brings it to 0 starts the
  // first navigation.
  std::size_t scriptsPending_ = 0;
  unsigned long long document_ = 0;
  // Times of recent render process ends, oldest first. onProcessFailed drops those outside the
  // window before it counts.
  std::vector<std::chrono::steady_clock::time_point> renderEnds_;
  bool showingRecovery_ = false;
};

WebReply::~WebReply() {
  // A handler that dropped its reply would leave the page waiting for good.
  if (!settled_) settle(hostErrorJson(id_, "命令没有结果：" + command_));
}

void WebReply::settle(const std::string& json) {
  // The first answer wins. The mark is set before the checks below, so a reply whose document has
  // gone also counts as settled and the destructor does not try again.
  if (settled_) return;
  settled_ = true;
  auto session = session_.lock();
  if (!session || session->document() != document_) return;  // the calling document is gone
  session->post(json);
}

// Can fail before it returns, in which case onFailed runs inside createWebView, before the caller
// holds the WebView. The program's callback must not rely on having that pointer.
void Session::start(const EnvironmentFactory& factory) {
  auto policy = options_.page.read(kPolicyKey);
  // Checked before anything is created: every HTML document is sent with this policy, and without
  // a script-src directive the page's scripts would not be restricted as intended.
  if (!policy || policy->find("script-src") == std::string::npos) {
    return fail("the page build carries no content security policy");
  }
  // The first line alone becomes the header value, since a line break inside it would end the
  // header and start another.
  policy_ = policy->substr(0, policy->find_first_of("\r\n"));
  // onMessage dereferences the permissions without a check of its own and relies on this one.
  if (!options_.permissions) return fail("the web view has no grant for the page");
  HRESULT result = factory(options_.profileFolder,
                           handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                               &Session::onEnvironment)
                               .get());
  // The factory may already have called the handler with an error. fail() ignores a second report,
  // so the program hears of it once.
  if (FAILED(result)) fail("cannot create the web view environment: " + describe(result));
}

HRESULT Session::onEnvironment(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment) {
    // A success code with a null pointer is treated as a failure too. E_POINTER stands in for the
    // result then, so the message does not describe a success.
    fail("cannot create the web view environment: " + describe(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  environment_ = ComPtr<ICoreWebView2Environment>(environment);
  // A completion after close() still brings a controller, which must be closed then.
  std::weak_ptr<Session> weak = weak_from_this();
  // Not built with handler(), which returns at once for a closed session and would leave the new
  // controller open with nobody to close it.
  auto done = makeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [weak](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        auto self = weak.lock();
        if (!self || self->closed_) {
          if (controller) controller->Close();
          return S_OK;
        }
        return self->onController(result, controller);
      });
  HRESULT created = environment->CreateCoreWebView2Controller(parent_, done.get());
  if (FAILED(created)) fail("cannot create the web view: " + describe(created));
  return S_OK;
}

HRESULT Session::onController(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    fail("cannot create the web view: " + describe(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  // Stored before anything else can fail, so that fail() reaches the controller through close()
  // and closes it.
  controller_ = ComPtr<ICoreWebView2Controller>(controller);
  HRESULT got = controller->get_CoreWebView2(view_.put());
  if (FAILED(got) || !view_) {
    fail("cannot reach the web view: " + describe(FAILED(got) ? got : E_POINTER));
    return S_OK;
  }
  std::string error;
  if (!configure(error)) {
    fail(error);
    return S_OK;
  }
  // Comes after configure(), so the request filter and the event handlers are in place before the
  // completion of the last script starts the navigation.
  addScripts();
  return S_OK;
}

bool Session::applySettings(std::string& error) {
  ComPtr<ICoreWebView2Settings> settings;
  HRESULT got = view_->get_Settings(settings.put());
  if (FAILED(got) || !settings) {
    error = "cannot read the web view's settings: " + describe(FAILED(got) ? got : E_POINTER);
    return false;
  }
  struct Required {
    const char* what;
    HRESULT result;
  };
  // All the setters run while this array is built, in the order written. The loop afterwards looks
  // at their results and reports the first failure, so a later setting has been tried even when an
  // earlier one failed.
  const Required required[] = {
      {"developer tools", settings->put_AreDevToolsEnabled(FALSE)},
      {"zoom keys", settings->put_IsZoomControlEnabled(FALSE)},
      {"host objects", settings->put_AreHostObjectsAllowed(FALSE)},
      {"web messages", settings->put_IsWebMessageEnabled(TRUE)},
      {"status bar", settings->put_IsStatusBarEnabled(FALSE)},
      // Copy and paste in the page's text fields.
      {"context menus", settings->put_AreDefaultContextMenusEnabled(TRUE)},
  };
  for (const auto& setting : required) {
    if (FAILED(setting.result)) {
      error = std::string("cannot set the web view's ") + setting.what + ": " +
              describe(setting.result);
      return false;
    }
  }
  // The later settings exist from some runtime version on; an older runtime has nothing to set
  // (its defaults are the ones below), so a missing interface is passed over on purpose.
  if (auto settings3 = settings.as<ICoreWebView2Settings3>()) {
    settings3->put_AreBrowserAcceleratorKeysEnabled(TRUE);
  }
  if (auto settings5 = settings.as<ICoreWebView2Settings5>()) {
    // A runtime that has this interface must accept the setting, or startup fails. The results of
    // the accelerator key and swipe settings around it are not looked at.
    HRESULT pinch = settings5->put_IsPinchZoomEnabled(FALSE);
    if (FAILED(pinch)) {
      error = "cannot set the web view's pinch zoom: " + describe(pinch);
      return false;
    }
  }
  if (auto settings6 = settings.as<ICoreWebView2Settings6>()) {
    settings6->put_IsSwipeNavigationEnabled(FALSE);
  }
  return true;
}

bool Session::configure(std::string& error) {
  if (!applySettings(error)) return false;
  if (auto controller2 = controller_.as<ICoreWebView2Controller2>()) {
    // The structure's order is alpha, red, green, blue, while a COLORREF keeps red in its lowest
    // byte, hence the macros. RGB(255, 252, 247) becomes {255, 255, 252, 247}, with the first 255
    // meaning opaque.
    COREWEBVIEW2_COLOR color{255, GetRValue(options_.background), GetGValue(options_.background),
                             GetBValue(options_.background)};
    controller2->put_DefaultBackgroundColor(color);
  }
  // Stays an empty rectangle when there is neither an earlier resize() nor a parent. The page then
  // has no area until resize() is called.
  RECT bounds{};
  if (bounds_) {
    bounds = *bounds_;
  } else if (parent_) {
    GetClientRect(parent_, &bounds);
  }
  controller_->put_Bounds(bounds);
  // Applies what setVisible() was told while there was no controller; visible unless it said
  // otherwise.
  controller_->put_IsVisible(visible_ ? TRUE : FALSE);

  // Every request to our origin, from workers too where the runtime can say so: one that is not
  // answered here would go to whatever listens on this machine's port 443 (*.localhost is
  // loopback), and what it sent would run in our origin.
  std::wstring filter = widen(std::string(kPageOrigin) + "/*");
  // Unlike the size and colour calls above, whose results are ignored, a failure here stops
  // startup, because the page could not be loaded at all.
  HRESULT filtered;
  if (auto view22 = view_.as<ICoreWebView2_22>()) {
    filtered = view22->AddWebResourceRequestedFilterWithRequestSourceKinds(
        filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
  } else {
    filtered =
        view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }
  if (FAILED(filtered)) {
    error = "cannot serve the page to the web view: " + describe(filtered);
    return false;
  }

  // Each handler is added with its removal, which close() runs.
  ComPtr<ICoreWebView2> view = view_;
  // A removal is recorded only after its addition succeeded, so close() never removes with an
  // empty token. After a failure the remaining handlers are still added, the first error is kept,
  // and configure() returns false; fail() then takes off those that were added.
  auto watch = [&](const char* what, auto add, auto remove) {
    EventRegistrationToken token{};
    HRESULT result = add(&token);
    if (SUCCEEDED(result)) {
      removeHandlers_.push_back([remove, token] { remove(token); });
    } else if (error.empty()) {
      error = std::string("cannot watch the web view's ") + what + ": " + describe(result);
    }
  };
  // This reference can go when configure() returns, since the view holds its own. The handler
  // refers to the session weakly, so view and session do not keep each other alive.
  auto requests = handler<ICoreWebView2WebResourceRequestedEventHandler>(&Session::onResourceRequested);
  watch(
      "requests", [&](auto* token) { return view->add_WebResourceRequested(requests.get(), token); },
      [view](auto token) { view->remove_WebResourceRequested(token); });
  auto messages = handler<ICoreWebView2WebMessageReceivedEventHandler>(&Session::onMessage);
  watch(
      "messages", [&](auto* token) { return view->add_WebMessageReceived(messages.get(), token); },
      [view](auto token) { view->remove_WebMessageReceived(token); });
  auto navigations =
      handler<ICoreWebView2NavigationStartingEventHandler>(&Session::onNavigationStarting);
  watch(
      "navigations",
      [&](auto* token) { return view->add_NavigationStarting(navigations.get(), token); },
      [view](auto token) { view->remove_NavigationStarting(token); });
  // Frames go through the same check as the top document, so a frame cannot load an address the
  // page itself could not navigate to.
  auto frameNavigations =
      handler<ICoreWebView2NavigationStartingEventHandler>(&Session::onNavigationStarting);
  watch(
      "frame navigations",
      [&](auto* token) { return view->add_FrameNavigationStarting(frameNavigations.get(), token); },
      [view](auto token) { view->remove_FrameNavigationStarting(token); });
  auto windows = handler<ICoreWebView2NewWindowRequestedEventHandler>(&Session::onNewWindow);
  watch(
      "new windows", [&](auto* token) { return view->add_NewWindowRequested(windows.get(), token); },
      [view](auto token) { view->remove_NewWindowRequested(token); });
  auto documents = handler<ICoreWebView2ContentLoadingEventHandler>(&Session::onContentLoading);
  watch(
      "documents", [&](auto* token) { return view->add_ContentLoading(documents.get(), token); },
      [view](auto token) { view->remove_ContentLoading(token); });
  auto processes = handler<ICoreWebView2ProcessFailedEventHandler>(&Session::onProcessFailed);
  watch(
      "processes", [&](auto* token) { return view->add_ProcessFailed(processes.get(), token); },
      [view](auto token) { view->remove_ProcessFailed(token); });
  // Download events came with this interface. Its absence is an error, unlike the optional
  // settings, because chooseDownloadPath would otherwise have no say in where files go.
  if (auto view4 = view_.as<ICoreWebView2_4>()) {
    auto downloads = handler<ICoreWebView2DownloadStartingEventHandler>(&Session::onDownload);
    watch(
        "downloads", [&](auto* token) { return view4->add_DownloadStarting(downloads.get(), token); },
        [view4](auto token) { view4->remove_DownloadStarting(token); });
  } else if (error.empty()) {
    error = "the web view runtime is too old to handle downloads";
  }
  return error.empty();
}

void Session::addScripts() {
  // The bridge script is passed on as it stands; the other two are wrapped here to limit where
  // they run.
  std::vector<std::string> scripts{topDocumentOnly(options_.startupScript),
                                   std::string(kWindowsBridgeScript)};
  if (!options_.pageScript.empty()) scripts.push_back(ownPageOnly(options_.pageScript));
  // The first navigation waits for every script: a script whose addition has not completed
  // may miss the document.
  scriptsPending_ = scripts.size();
  for (const auto& script : scripts) {
    HRESULT result = view_->AddScriptToExecuteOnDocumentCreated(
        widen(script).c_str(),
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            &Session::onScriptAdded)
            .get());
    if (FAILED(result)) return fail("cannot add the page's scripts: " + describe(result));
    // An addition may have led to a failure or to closing, and view_ is then null, so the next
    // round must not use it.
    if (closed_ || failed_) return;
  }
}

HRESULT Session::onScriptAdded(HRESULT result, LPCWSTR) {
  if (failed_) return S_OK;
  if (FAILED(result)) {
    fail("cannot add the page's scripts: " + describe(result));
    return S_OK;
  }
  // The test for more than 0 keeps the unsigned count from wrapping round. With three scripts the
  // first two completions leave 2 and 1, and the third navigates.
  if (scriptsPending_ > 0 && --scriptsPending_ == 0) navigate();
  return S_OK;
}

void Session::navigate() {
  HRESULT result = view_->Navigate(kStartUrl);
  if (FAILED(result)) return fail("cannot load the page: " + describe(result));
  if (focusWhenReady_) {
    // Cleared because focus() acts directly on the controller from now on.
    focusWhenReady_ = false;
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  // Means that loading has begun, not that the page has been shown. It runs last because the
  // program may do anything in it, closing included.
  if (options_.onReady) options_.onReady();
}

void Session::fail(const std::string& message) {
  if (failed_ || closed_) return;
  // Set before close(), which sets closed_. onFailed comes last, when everything has been
  // released, so the program may destroy the WebView from within it; the caller's shared pointer
  // keeps this session alive until then.
  failed_ = true;
  close();
  if (options_.onFailed) options_.onFailed(message);
}

void Session::close() {
  if (closed_) return;
  // Set first, so that events arriving while handlers are removed are ignored by handler(), and a
  // nested close() returns at once. The removals need the view working, so they come before the
  // controller's Close().
  closed_ = true;
  // In reverse order of adding; the web view then holds none of our handlers.
  for (auto it = removeHandlers_.rbegin(); it != removeHandlers_.rend(); ++it) (*it)();
  removeHandlers_.clear();
  if (controller_) controller_->Close();
  view_.reset();
  controller_.reset();
  environment_.reset();
}

HRESULT Session::onResourceRequested(ICoreWebView2*,
                                     ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  CoString uri;
  if (FAILED(request->get_Uri(uri.put()))) return S_OK;
  auto path = pagePath(narrow(uri.get()));
  if (!path) return S_OK;  // not ours: the filter names our origin only

  // The key is resolved against the table's own entries and then read, so the content type below
  // follows the file that is really sent, not the requested path.
  std::string key =
      resolvePageKey(*path, [this](const std::string& k) { return options_.page.has(k); });
  auto bytes = options_.page.read(key);
  ComPtr<IStream> content;
  int status = 200;
  const wchar_t* reason = L"OK";
  std::string headers;
  if (!bytes) {
    // The resolved file could not be read. Answering with an error keeps the request here and
    // names the key, where leaving it unanswered would let it go on to the network.
    status = 500;
    reason = L"Internal Server Error";
    headers = "Content-Type: text/plain; charset=utf-8";
    bytes = "damaged embedded file: " + key;
  } else {
    std::string type = contentTypeFor(key);
    // Headers are joined by a line break put in front of each further one, so the text has none at
    // its end. A new header has to follow the same form.
    headers = "Content-Type: " + type;
    // The page's documents: only the page's own scripts run, connections as it allows.
    if (startsWith(type, "text/html")) headers += "\r\nContent-Security-Policy: " + policy_;
    headers += "\r\nX-Content-Type-Options: nosniff";
  }
  // Asked for again on every load, never kept: the table of a newer program version must answer,
  // not a copy of an older one's index.html naming assets this table no longer has.
  headers += "\r\nCache-Control: no-cache";
  // The stream copies the bytes, so they need not outlive this method although the web view reads
  // the stream later. The returned reference is already ours, hence adopt.
  content = ComPtr<IStream>::adopt(SHCreateMemStream(
      reinterpret_cast<const BYTE*>(bytes->data()), static_cast<UINT>(bytes->size())));
  if (!content) return E_OUTOFMEMORY;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT made = environment_->CreateWebResourceResponse(content.get(), status, reason,
                                                         widen(headers).c_str(), response.put());
  if (FAILED(made)) return made;
  return args->put_Response(response.get());
}

// Turns one posted text into a command call: parse it, find the call's id, check the grant, then
// run it. Without an id there is nobody to answer, so the message is dropped; from there on every
// way out goes through the reply.
HRESULT Session::onMessage(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoString source;
  CoString text;
  // A source that cannot be read stays empty, which no grant matches.
  if (FAILED(args->get_Source(source.put()))) source.put();
  // The bridge posts JSON text; anything else was not posted by it and has no caller to answer.
  if (FAILED(args->TryGetWebMessageAsString(text.put()))) return S_OK;
  auto call = parseCommandJson(narrow(text.get()));
  if (!call) return S_OK;
  auto id = hostCallId(*call);
  if (!id) return S_OK;
  const CommandValue& command = call->member("command");
  std::string name = command.kind == CommandValue::Kind::string ? command.text : "";
  // Created before the checks so that refusals use it too. It records the current document, and
  // keeps the command's name for the message its destructor sends.
  auto reply = std::make_shared<WebReply>(weak_from_this(), *id, name, document_);
  // The source is the top document that posted; frames' messages never reach this handler.
  if (auto refusal = refuseCall(*options_.permissions, options_.windowLabel,
                                narrow(source.get()), name)) {
    reply->fail(*refusal);
    return S_OK;
  }
  if (!options_.run) {
    reply->fail(notAllowedMessage(name));
    return S_OK;
  }
  // The reply is handed over and may be settled after this method has returned. If run drops it
  // unsettled, the destructor answers with an error. It calls the web view directly, so it must be
  // settled and released on the web view's thread.
  options_.run(name, call->member("args"), std::move(reply));
  return S_OK;
}

HRESULT Session::onNavigationStarting(ICoreWebView2*,
                                      ICoreWebView2NavigationStartingEventArgs* args) {
  CoString uri;
  // An address that cannot be read is refused like one that is not allowed.
  if (FAILED(args->get_Uri(uri.put())) || !navigationAllowed(narrow(uri.get()))) {
    return args->put_Cancel(TRUE);
  }
  // The user asked for the page again from the recovery message: a fresh start of the count.
  if (showingRecovery_ && originOf(narrow(uri.get())) == kPageOrigin) {
    showingRecovery_ = false;
    // Without this, one more end within the same minute would bring the message straight back. Now
    // three new ends are needed. Showing the message itself does not get here, since its address
    // is not of our origin.
    renderEnds_.clear();
  }
  return S_OK;
}

HRESULT Session::onNewWindow(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
  return args->put_Handled(TRUE);  // there is exactly one window: nothing opens
}

HRESULT Session::onProcessFailed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    // Everything depends on the browser process, so the session ends here and the program learns
    // of it through onFailed; no reload is tried.
    fail("the web view's browser process ended");
    return S_OK;
  }
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    return S_OK;  // a helper process: the web view starts it again by itself
  }
  auto now = std::chrono::steady_clock::now();
  // An end exactly 60 s old still counts. Ends at 0, 30 and 60 s make three and show the message;
  // ends at 0, 30 and 61 s leave two, because the first has expired, and the page is reloaded.
  std::erase_if(renderEnds_, [now](auto end) { return now - end > kCrashLoopWindow; });
  renderEnds_.push_back(now);
  if (renderEnds_.size() >= kCrashLoopEnds) {
    logLine("[tavo] the page's process ended " + std::to_string(renderEnds_.size()) +
            " times within 60 s; showing a message instead of reloading");
    // Lets onNavigationStarting recognise the message's link as the user's own request to try
    // again.
    showingRecovery_ = true;
    if (view_) {
      HRESULT shown = view_->NavigateToString(kRecoveryDocument);
      if (FAILED(shown)) logLine("[tavo] cannot show the message: " + describe(shown));
    }
    return S_OK;
  }
  // The page keeps its data in IndexedDB, so a reload loses nothing that was stored.
  logLine("[tavo] the page's process ended; reloading the page");
  if (view_) view_->Navigate(kStartUrl);
  return S_OK;
}

// Picks the full path for a download: a file name from the proposal or the URL, in the program's
// folder or else the temporary one. Returns nothing if no usable folder results, and onDownload
// then cancels.
std::optional<std::string> Session::chooseDownloadPath(const std::string& url,
                                                       const std::optional<std::string>& proposed) {
  std::string name = downloadFileName(proposed, url);
  std::wstring folder = options_.downloadsFolder ? options_.downloadsFolder() : std::wstring();
  if (folder.empty()) {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // On a buffer that is too small GetTempPathW returns the size it needs, which is above
    // MAX_PATH here, and on failure 0. Both leave the folder empty, which is refused below.
    if (length > 0 && length <= MAX_PATH) folder.assign(temp, length);
  }
  std::error_code error;
  // The overload with an error code does not throw. Its result is used for the log text alone;
  // whether the folder can be used is decided by the attributes read next, which also catch a file
  // of that name.
  std::filesystem::create_directories(std::filesystem::path(folder), error);
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (folder.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    std::string why = error ? error.message() : "not a folder: " + narrow(folder);
    logLine("[tavo] cannot create download dir " + why);
    return std::nullopt;
  }
  auto exists = [](const std::string& path) {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  std::string target = collisionFreePath(narrow(folder), name, exists,
                                         static_cast<long>(GetCurrentProcessId()),
                                         PathStyle::windows);
  logLine("[tavo] download " + url + " -> " + target);
  return target;
}

HRESULT Session::onDownload(ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
  ComPtr<ICoreWebView2DownloadOperation> download;
  CoString uri;
  if (SUCCEEDED(args->get_DownloadOperation(download.put())) && download) {
    // If this fails the address stays empty, and the name comes from the proposed path.
    download->get_Uri(uri.put());
  }
  std::string url = narrow(uri.get());
  CoString proposedPath;
  std::optional<std::string> proposed;
  if (SUCCEEDED(args->get_ResultFilePath(proposedPath.put()))) {
    // A name that is not valid Unicode is no name: the URL gives one instead.
    proposed = narrowStrict(fileNameOf(proposedPath.get()));
  }
  auto target = chooseDownloadPath(url, proposed);
  // Cancelling keeps the web view from saving to the place it had proposed itself.
  if (!target) return args->put_Cancel(TRUE);
  HRESULT set = args->put_ResultFilePath(widen(*target).c_str());
  if (FAILED(set)) {
    logLine("[tavo] cannot set the download's path: " + describe(set));
    return args->put_Cancel(TRUE);
  }
  if (!download) return S_OK;
  // The finished line; the handler goes when the download ends (or with the download).
  auto token = std::make_shared<EventRegistrationToken>();
  // Uses nothing of the session, so it can log an end after the session has closed. It takes the
  // operation from its argument and does not capture `download`, which would make the two hold
  // each other.
  auto finished = makeHandler<ICoreWebView2StateChangedEventHandler>(
      [url, token](ICoreWebView2DownloadOperation* operation, IUnknown*) -> HRESULT {
        COREWEBVIEW2_DOWNLOAD_STATE state{};
        // Every state except in progress is an end, so an interrupted download is logged too, with
        // success=false.
        if (FAILED(operation->get_State(&state)) || state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
          return S_OK;
        }
        CoString path;
        // Gives path=None when there is no path, and otherwise the path in the form
        // path=Some("C:\a.pdf"), with its backslashes not doubled.
        std::string shown = "None";
        if (SUCCEEDED(operation->get_ResultFilePath(path.put())) && !path.empty()) {
          shown = "Some(\"" + narrow(path.get()) + "\")";
        }
        logLine("[tavo] download finished url=" + url + " path=" + shown + " success=" +
                (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED ? "true" : "false"));
        // The last step: it releases the download's reference to this handler, so nothing the
        // handler captured may be used after it.
        operation->remove_StateChanged(*token);
        return S_OK;
      });
  download->add_StateChanged(finished.get(), token.get());
  return S_OK;
}

// The program's handle on a session. Its destructor closes explicitly, because a callback that is
// running may keep the session alive a little longer than this object.
class WebViewImpl final : public WebView {
 public:
  explicit WebViewImpl(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~WebViewImpl() override { close(); }
  void resize(const RECT& bounds) override { session_->resize(bounds); }
  void setVisible(bool visible) override { session_->setVisible(visible); }
  void focus() override { session_->focus(); }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<Session> session_;
};

// WebView2Loader.dll from the program's folder (or System32), never from the current folder.
HMODULE loader() {
  // Loaded on first use and kept for the life of the program. A failure is kept as well: a DLL put
  // in place later is not found until the program starts again.
  static HMODULE module = LoadLibraryExW(
      L"WebView2Loader.dll", nullptr,
      LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module;
}

template <class Function>
Function loaderFunction(const char* name) {
  HMODULE module = loader();
  if (!module) return nullptr;
  // The step through void* avoids the warning GCC gives for a direct cast between unrelated
  // function types. The result is null if the DLL has no such function, so callers must test it.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool navigationAllowed(const std::string& uri) {
  return originOf(uri) == kPageOrigin || startsWith(uri, "blob:") || startsWith(uri, "data:") ||
         startsWith(uri, "about:");
}

std::optional<std::string> pagePath(const std::string& uri) {
  // Nothing means the address is not ours, which differs from the "/" given below for an address
  // of ours without a path.
  if (originOf(uri) != kPageOrigin) return std::nullopt;
  auto parts = splitUrl(uri);
  if (!parts || parts->path.empty()) return std::string("/");
  return std::string(parts->path);
}

std::unique_ptr<WebView> createWebView(HWND parent, WebViewOptions options,
                                       EnvironmentFactory factory) {
  // The shared pointer has to exist before start(), which hands out weak pointers to the session.
  // The returned WebView is never null: a failed start is reported through onFailed, and calls on
  // the WebView then do nothing visible.
  auto session = std::make_shared<Session>(parent, std::move(options));
  session->start(factory);
  return std::make_unique<WebViewImpl>(std::move(session));
}

std::unique_ptr<WebView> WebView::create(HWND parent, WebViewOptions options) {
  return createWebView(
      parent, std::move(options),
      [](const std::wstring& profile,
         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> HRESULT {
        using Create = HRESULT(STDAPICALLTYPE*)(
            PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
        auto create = loaderFunction<Create>("CreateCoreWebView2EnvironmentWithOptions");
        // Stands for a missing DLL as well as a missing function in it. start() receives it like
        // any other failed result and reports it through onFailed.
        if (!create) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        // The null arguments ask for the installed runtime, not one in a folder of our own, and
        // for default environment options.
        return create(nullptr, profile.c_str(), nullptr, done);
      });
}

std::wstring installedRuntimeVersion() {
  using Version = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  auto version = loaderFunction<Version>("GetAvailableCoreWebView2BrowserVersionString");
  // Empty text covers a loader that cannot be found as well as a runtime that is not installed;
  // webViewLoaderFound() tells the two apart.
  if (!version) return {};
  CoString text;
  if (FAILED(version(nullptr, text.put()))) return {};
  // Copied into the returned string before `text` frees the original.
  return text.get();
}

// Loads the DLL if nothing has yet. It says nothing about whether a runtime is installed.
bool webViewLoaderFound() { return loader() != nullptr; }

}  // namespace tavo::win
