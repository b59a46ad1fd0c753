/*
 * Starts the program, wires its parts together and runs the message loop. startShell() sets up
 * COM, settles the single-instance question, then builds ShellApp, which owns the main window and
 * the tray and answers the page's host calls. Work for the UI thread goes through post() into a
 * locked queue that the hidden dispatcher window empties. exit() ends the loop in run(), and its
 * status becomes the return value of startShell().
 */
#include "shell.h"

#include <knownfolders.h>
#include <objbase.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>

#include "embedded_files.h"
#include "embedded_table.h"
#include "page_scripts_text.h"
#include "sync_address.h"
#include "tray_actions.h"
#include "web_view.h"
#include "win_text.h"

namespace tavo::generated {
extern const EmbeddedFile kPageFiles[];
extern const std::size_t kPageFilesCount;
}  // namespace tavo::generated

namespace tavo::win {
namespace {

constexpr const wchar_t* kDispatcherClass = L"com.tavo.app-tasks";
// Private to the dispatcher window; the tasks themselves travel in tasks_, not in the message
// parameters.
constexpr UINT kRunTasks = WM_APP + 2;

std::optional<std::wstring> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::optional<std::wstring> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path && *path)
    out = path;
  CoTaskMemFree(path);
  return out;
}

// %LOCALAPPDATA%\<identifier>\EBWebView
std::wstring profileFolder(const std::string& identifier) {
  std::wstring base = knownFolder(FOLDERID_LocalAppData).value_or(L"");
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    base.assign(temp, length);
  }
  // GetTempPathW already ends in a backslash, so one is added only where it is missing.
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  return base + widen(identifier) + L"\\EBWebView";
}

std::wstring temporaryFolder() {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  // Trailing backslashes are cut below, but not in a path of three characters: `C:\` would become
  // `C:`, which is relative to the drive's current folder.
  std::wstring folder(temp, length);
  while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  return folder;
}

bool isFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Where a download lands: %USERPROFILE%\Downloads when it exists or can be created (with its
// parents), else the temporary folder. Read when each download starts.
std::wstring downloadTargetFolder() {
  DWORD size = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  // The size counts the terminating null: 0 means unset and 1 means empty, so only more than 1
  // holds a path.
  if (size > 1) {
    std::wstring profile(size, L'\0');
    profile.resize(GetEnvironmentVariableW(L"USERPROFILE", profile.data(), size));
    while (!profile.empty() && (profile.back() == L'\\' || profile.back() == L'/'))
      profile.pop_back();
    std::wstring folder = profile + L"\\Downloads";
    if (isFolder(folder)) return folder;
    int created = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (created == ERROR_SUCCESS || created == ERROR_ALREADY_EXISTS) return folder;
  }
  return temporaryFolder();
}

std::vector<std::string> commandLine() {
  std::vector<std::string> out;
  int count = 0;
  if (LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) out.push_back(narrow(arguments[i]));
    LocalFree(arguments);
  }
  return out;
}

// The sync service address when one was given at start, as a script for our page; else empty.
std::string syncAddressScript() {
  std::string script;
  DWORD size = GetEnvironmentVariableW(widen(kSyncAddressVariable).c_str(), nullptr, 0);
  std::optional<std::string> variable;
  // Unlike the profile lookup above, an empty variable (size 1) is passed on as an empty string,
  // and only an unset one as no value.
  if (size > 0) {
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(widen(kSyncAddressVariable).c_str(), value.data(), size));
    variable = narrow(value);
  }
  // A refusal is only logged: without an address the script stays empty and the page gets no
  // property.
  SyncAddressChoice sync = chooseSyncAddress(commandLine(), variable);
  if (!sync.refusal.empty())
    errorLine("tavo: ignoring the sync service address given at start: " + sync.refusal);
  if (sync.address) {
    // Checked by chooseSyncAddress: no quote, backslash or angle bracket can end the literal.
    script = "Object.defineProperty(window, '__TAVO_SYNC_URL__', { value: \"" + *sync.address +
             "\", enumerable: false, configurable: false, writable: false });";
  }
  return script;
}

}  // namespace

const wchar_t* const kMissingRuntimeMessage =
    L"Tavo 需要 Microsoft Edge WebView2 运行时，但这台电脑上没有安装。\n\n"
    L"请在 Microsoft 网站上搜索“WebView2 运行时”，下载并安装 Evergreen 版本，"
    L"然后重新打开 Tavo。";

void showFatalMessage(const std::wstring& text) {
  MessageBoxW(nullptr, text.c_str(), L"Tavo", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

ShellApp::ShellApp(HINSTANCE instance, AppContext context, ShellOptions options)
    : instance_(instance), context_(std::move(context)), options_(std::move(options)) {
  host_.findWindow = [this](const std::string& label) { return window(label); };
  host_.post = [this](std::function<void()> task) { post(std::move(task)); };
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &ShellApp::dispatcher;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kDispatcherClass;
  RegisterClassExW(&windowClass);
  // The window belongs to the constructing thread, so posted tasks run there, which has to be the
  // thread that calls run().
  dispatcher_ = CreateWindowExW(0, kDispatcherClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                instance, this);
}

ShellApp::~ShellApp() {
  // Tray and window go while the dispatcher still exists; clearing the pointer then keeps its last
  // messages away from this object. Tasks still queued are dropped.
  tray_.reset();
  main_.reset();
  if (dispatcher_) {
    SetWindowLongPtrW(dispatcher_, GWLP_USERDATA, 0);
    DestroyWindow(dispatcher_);
  }
}

LRESULT CALLBACK ShellApp::dispatcher(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<ShellApp*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == kRunTasks && self) {
    for (;;) {
      std::function<void()> task;
      {
        // The lock covers only the removal, so a task may itself call post() without a deadlock.
        std::lock_guard<std::mutex> hold(self->tasksMutex_);
        if (self->tasks_.empty()) break;
        task = std::move(self->tasks_.front());
        self->tasks_.pop_front();
      }
      task();  // may run a modal loop that comes back here: each task is taken out first
    }
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Usable from other threads: the lock guards the queue and PostMessageW returns without waiting.
// Two posts made before the dispatcher runs leave two messages; the first runs both tasks and the
// second finds the queue empty.
void ShellApp::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(tasksMutex_);
    tasks_.push_back(std::move(task));
  }
  PostMessageW(dispatcher_, kRunTasks, 0, 0);
}

MainWindow* ShellApp::window(const std::string& label) const {
  // After WM_DESTROY main_ still exists but its handle is null, so callers get null instead of a
  // dead window.
  if (main_ && main_->handle() && main_->label() == label) return main_.get();
  return nullptr;
}

// Returns an empty string on success, else the reason. The order matters: the runtime check comes
// before any window shows, and the web view needs the window's handle.
std::string ShellApp::setupShell(bool& missingRuntime) {
  missingRuntime = false;
  if (context_.windows.empty()) return "missing window config";
  MainWindowConfig config = context_.windows.front();
  // An empty version can also mean that the loader DLL is missing, which the next check tells
  // apart.
  if (!options_.withoutWebView && installedRuntimeVersion().empty()) {
    if (!webViewLoaderFound()) return "WebView2Loader.dll is missing beside tavo.exe";
    missingRuntime = true;
    return "the Microsoft Edge WebView2 runtime is not installed";
  }
  std::string error;
  main_ = MainWindow::create(instance_, context_, config, error);
  if (!main_) return error;
  // Closing the window ends the program; hiding it does not.
  main_->onDestroyed([this] { exit(kExitOk); });

  if (!options_.withoutWebView) {
    WebViewOptions web;
    web.profileFolder = profileFolder(context_.identifier);
    web.page = EmbeddedFiles(generated::kPageFiles, generated::kPageFilesCount);
    web.startupScript = kStartupScript;
    web.pageScript = syncAddressScript();
    web.background = config.background;
    // Points into context_, which outlives the view: the destructor resets main_ before the
    // members go.
    web.permissions = &context_.permissions;
    web.windowLabel = config.label;
    web.downloadsFolder = downloadTargetFolder;
    // Captures the label by copy, since config ends with this function while the page calls later.
    web.run = [this, label = config.label](const std::string& command, const CommandValue& args,
                                           Reply reply) {
      hostCall(label, std::string(kPageOrigin) + "/", command, args, std::move(reply));
    };
    web.onReady = [] {};
    // At start-up (creation failed) or later (the browser process ended for good): either way
    // the window can show nothing more, and the program ends.
    web.onFailed = [this](const std::string& message) {
      fatal("tavo: the web view failed: " + message,
            L"Tavo 的界面无法显示，程序将退出。\n\n" + widen(message));
    };
    auto view = WebView::create(main_->handle(), std::move(web));
    if (!view) return "cannot create the web view";
    main_->attach(std::move(view));
  }

  tray_ = Tray::create(
      instance_, context_.icon,
      {[this](const std::string& id) { onTrayMenuItem(id); }, [this] { onTrayLeftClick(); }},
      error);
  if (!tray_) return error;
  return {};
}

void ShellApp::hostCall(const std::string& windowLabel, const std::string& pageUri,
                        const std::string& command, const CommandValue& args, Reply reply) {
  dispatchHostCommand(hostCommands(), host_, context_.permissions, windowLabel, pageUri, command,
                      args, std::move(reply));
}

void ShellApp::onSecondInstance(const InstanceHandover& handover) {
  // The arguments and the working directory are not used.
  lastHandover_ = handover;
  ++handoversReceived_;
  MainWindow* main = window("main");
  if (!main) return;
  // focus() does nothing on a hidden or minimised window, so show() and restore() have to come
  // first.
  main->show();
  main->restore();
  main->focus();
}

void ShellApp::onTrayMenuItem(const std::string& id) {
  // Handled before the window lookup, so quitting works without a window too.
  if (id == "quit") return exit(kExitOk);
  if (MainWindow* main = window("main")) applyTrayMenuItem(id, *main);
}

void ShellApp::onTrayLeftClick() {
  if (MainWindow* main = window("main")) toggleFromTray(*main);
}

void ShellApp::fatal(const std::string& message, const std::wstring& forUser) {
  errorLine(message);
  // The message box runs a loop of its own: not inside the web view's event handler.
  post([this, forUser] {
    showFatalMessage(forUser);
    exit(kExitFatal);
  });
}

void ShellApp::exit(int status) {
  // The first call decides the status: an exit(kExitOk) that follows exit(kExitFatal) changes
  // nothing.
  if (exiting_) return;
  exiting_ = true;
  status_ = status;
  PostQuitMessage(status);
}

int ShellApp::run() {
  if (options_.onRunning) options_.onRunning(*this);
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return status_;
}

int startShell(HINSTANCE instance, const ShellOptions& options) {
  // The web view and the save dialog need a single-threaded apartment on this thread.
  if (FAILED(OleInitialize(nullptr))) {
    errorLine("tavo: cannot initialise COM");
    showFatalMessage(L"Tavo 无法启动：无法初始化 COM。");
    return kExitFatal;
  }
  // Declared before the objects that use COM, so it is destroyed after them on each later return
  // path.
  struct OleEnd {
    ~OleEnd() { OleUninitialize(); }
  } oleEnd;

  std::string error;
  auto context = buildAppContext(instance, error);
  if (!context) {
    errorLine("tavo: the compiled-in application context failed during creation: " + error);
    showFatalMessage(L"Tavo 无法启动：内置的应用配置无法创建。\n\n" + widen(error));
    return kExitFatal;
  }

  // Single instance first: a second start hands over and ends before any window or tray exists.
  SingleInstance::Role role;
  // Held until this function returns: its mutex is what marks this process as the running one.
  auto single = SingleInstance::acquire(context->identifier, role, error);
  if (!single) {
    errorLine("tavo: single-instance check failed: " + error);
    showFatalMessage(L"Tavo 无法启动：" + widen(error));
    return kExitFatal;
  }
  if (role == SingleInstance::Role::Second) {
    single->handOver(currentHandover());
    return kExitOk;
  }
  // The mutex is held but the listening window does not exist yet, the gap that a second start
  // bridges by its repeated search.
  if (options.onInstanceLocked) options.onInstanceLocked();
  if (options.instanceWindowDelayMs) Sleep(options.instanceWindowDelayMs);

  ShellApp app(instance, std::move(*context), options);
  // Listening starts before set-up, so a second start can find the window without waiting for the
  // web view. onSecondInstance() copes with a missing main window: it stores the hand-over and
  // returns.
  if (!single->listen(
          instance, [&app](const InstanceHandover& handover) { app.onSecondInstance(handover); },
          error)) {
    errorLine("tavo: " + error);
    showFatalMessage(L"Tavo 无法启动：" + widen(error));
    return kExitFatal;
  }
  bool missingRuntime = false;
  if (std::string failure = app.setupShell(missingRuntime); !failure.empty()) {
    errorLine("tavo: start-up failed: " + failure);
    // Without a console the line above reaches nobody: say it where the user looks.
    showFatalMessage(missingRuntime ? std::wstring(kMissingRuntimeMessage)
                                    : L"Tavo 无法启动：" + widen(failure));
    return kExitFatal;
  }
  // On return the locals go in reverse order: app with its windows, then the listening window and
  // the mutex, and COM last.
  return app.run();
}

}  // namespace tavo::win
