// The seam the fakes test uses: the web view made from an environment that a function supplies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sdk.h"
#include "web_view.h"

namespace tavo::win {

// Starts creating the environment for `profileFolder`; `done` is called with it (or a failure),
// as CreateCoreWebView2EnvironmentWithOptions does.
using EnvironmentFactory = std::function<HRESULT(
    const std::wstring& profileFolder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>;

std::unique_ptr<WebView> createWebView(HWND parent, WebViewOptions options,
                                       EnvironmentFactory factory);

// The URL the page is loaded from.
inline constexpr const wchar_t* kStartUrl = L"https://tavo.localhost/";

// Whether a navigation to `uri` may go ahead: our origin, and the kinds of URL a download or an
// inert frame uses (blob:, data:, about:).
bool navigationAllowed(const std::string& uri);

// The path of an absolute URL of our origin ("/assets/a.js" for ".../assets/a.js?x#y"); nothing
// for a URL of another origin.
std::optional<std::string> pagePath(const std::string& uri);

}  // namespace tavo::win
