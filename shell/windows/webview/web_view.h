// The main window's web view (WebView2): the page served from the embedded table under one fixed
// origin, the injected scripts, the bridge for host commands, downloads and navigation rules.
// WebView2.h stays inside the library; callers see Win32 types only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "embedded_files.h"
#include "host_commands.h"
#include "permissions.h"

namespace tavo::win {

// The page's origin. Everything the page stores is bound to it: it never changes.
inline constexpr const char* kPageOrigin = "https://tavo.localhost";

struct WebViewOptions {
  std::wstring profileFolder;  // %LOCALAPPDATA%\com.tavo.app\EBWebView
  EmbeddedFiles page{nullptr, 0};  // the page build; its content-security-policy.txt is the policy
  // Run in the top document of every load, before the page's own scripts (startup.js).
  std::string startupScript;
  // Run in the top document of our origin only, after the bridge (the sync address); may be empty.
  std::string pageScript;
  const PermissionSet* permissions = nullptr;  // the grant (window "main", our origin, commands)
  std::string windowLabel = "main";
  COLORREF background = RGB(0xFF, 0xFC, 0xF7);  // drawn until the page paints
  // The folder downloads land in: the Downloads known folder, else the temporary folder.
  std::function<std::wstring()> downloadsFolder;
  // A call that passed the permission check; run it and settle `reply` exactly once, on the UI
  // thread (later is fine: after close() or a new document the answer is dropped).
  std::function<void(const std::string& command, const CommandValue& args, Reply reply)> run;
  std::function<void()> onReady;  // the first navigation started
  // Creation failed after the runtime was found, or the browser process ended for good. May be
  // called from inside create() when the very first step fails.
  std::function<void(const std::string& message)> onFailed;
};

// The installed WebView2 runtime's version; empty when there is none or WebView2Loader.dll is
// missing beside the program.
std::wstring installedRuntimeVersion();
// Whether WebView2Loader.dll could be loaded from the program's folder.
bool webViewLoaderFound();

class WebView {
 public:
  virtual ~WebView() = default;
  // Starts creating the web view in `parent` (asynchronous: onReady or onFailed tell the end).
  static std::unique_ptr<WebView> create(HWND parent, WebViewOptions options);

  virtual void resize(const RECT& bounds) = 0;
  virtual void setVisible(bool visible) = 0;
  virtual void focus() = 0;
  // Removes every handler and closes the controller; also done by the destructor.
  virtual void close() = 0;
};

}  // namespace tavo::win
