#include "main_window.h"

#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include "compat.h"
#include "page_scripts.h"
#include "serving.h"

namespace tavo {
namespace {

// The page build's policy as a header line (vite.config.ts writes it beside index.html).
constexpr const char* kPagePolicyKey = "content-security-policy.txt";

bool hasPrefix(const char* text, const char* prefix) {
  return text && g_str_has_prefix(text, prefix);
}

void addUserScript(WebKitUserContentManager* manager, const char* source, const char* world,
                   const char* const* allowList) {
  WebKitUserScript* script =
      world
          ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             allowList, nullptr)
          : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Ends of the web process that count as a crash loop: this many within this time.
constexpr std::size_t kCrashLoopEnds = 3;
constexpr gint64 kCrashLoopWindowUs = 60 * G_USEC_PER_SEC;

// The window's colours in the page's palette: its ground, and the message's ink (light in the
// dark). Installed once; a new appearance loads new rules into the same provider.
void installWindowStyle(const std::string& background, bool dark) {
  static GtkCssProvider* provider = nullptr;
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  std::string css = ".tavo-main, .tavo-main stack { background-color: " + background +
                    "; }\n"
                    ".tavo-recovery label { color: " +
                    std::string(dark ? "#EFE8E0" : "#4A4540") +
                    "; }\n"
                    ".tavo-recovery .tavo-recovery-title { font-size: 1.3em; font-weight: 600; }\n";
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

// Whether a GPU the session may use is present: a DRM device node (Mesa's drivers, NVIDIA's with
// its DRM module) or NVIDIA's own node, readable and writable by this user.
bool gpuDeviceUsable() {
  if (g_access("/dev/nvidia0", R_OK | W_OK) == 0) return true;
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool usable = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (!g_str_has_prefix(name, "renderD") && !g_str_has_prefix(name, "card")) continue;
    gchar* path = g_build_filename("/dev/dri", name, nullptr);
    usable = g_access(path, R_OK | W_OK) == 0;
    g_free(path);
    if (usable) break;
  }
  g_dir_close(dir);
  return usable;
}

}  // namespace

// Shown instead of the page after repeated ends of its web process: calm, no page involved.
GtkWidget* MainWindow::recoveryMessage(MainWindow* self) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "tavo-recovery");
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* title = gtk_label_new("页面暂时无法显示");
  gtk_style_context_add_class(gtk_widget_get_style_context(title), "tavo-recovery-title");
  GtkWidget* body = gtk_label_new(
      "页面的进程接连意外结束，所以暂不自动重新加载。\n你的任务保存在本机，没有丢失。");
  gtk_label_set_justify(GTK_LABEL(body), GTK_JUSTIFY_CENTER);
  GtkWidget* retry = gtk_button_new_with_label("重新加载");
  gtk_widget_set_halign(retry, GTK_ALIGN_CENTER);
  g_signal_connect(retry, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* window = static_cast<MainWindow*>(data);
                     window->webProcessEnds_.clear();
                     window->showRecoveryMessage(false);
                     if (window->view_)
                       webkit_web_view_load_uri(window->view_, window->startUri_.c_str());
                   }),
                   self);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), body, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), retry, FALSE, FALSE, 0);
  return box;
}

std::string profileDataDirectory(const std::string& identifier) {
  return std::string(g_get_user_data_dir()) + "/" + identifier + "/webview";
}

std::string profileCacheDirectory(const std::string& identifier) {
  return std::string(g_get_user_cache_dir()) + "/" + identifier + "/webview";
}

void MainWindow::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (originOf(uri ? uri : "") != self->origin_) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = resolvePageKey(path ? path : "/",
                                   [self](const std::string& k) { return self->assets_->has(k); });
  auto bytes = self->assets_->read(key);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "damaged embedded file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string type = contentTypeFor(key);
  gsize size = bytes->size();
  auto* copy = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      copy->data(), size, [](gpointer text) { delete static_cast<std::string*>(text); }, copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  std::string mime = type.substr(0, type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  // The page's own document; other documents are in test builds only (benchmark pages).
  if (key == "index.html")
    soup_message_headers_append(headers, "Content-Security-Policy", self->policy_.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean MainWindow::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // there is exactly one window
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Our own pages, plus the kinds of URL a download or an inert frame uses.
  if (originOf(uri ? uri : "") == self->origin_ || hasPrefix(uri, "blob:") ||
      hasPrefix(uri, "data:") || hasPrefix(uri, "about:")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

std::unique_ptr<MainWindow> MainWindow::create(const AppContext& context,
                                               const MainWindowConfig& config, bool allowAutomation,
                                               const std::string& syncAddress, std::string& error,
                                               const std::function<void(const char*)>& mark) {
  auto step = [&mark](const char* name) {
    if (mark) mark(name);
  };
  std::unique_ptr<MainWindow> self(new MainWindow());
  self->label_ = config.label;
  self->origin_ = context.pageOrigin;
  self->assets_ = &context.pageAssets;
  // Written by the page build: only the page's own scripts run, connections as it allows.
  auto policy = context.pageAssets.read(kPagePolicyKey);
  if (!policy || policy->find("script-src") == std::string::npos) {
    error = "the page build carries no content security policy";
    return nullptr;
  }
  self->policy_ = policy->substr(0, policy->find_first_of("\r\n"));

  std::string dataDir = profileDataDirectory(context.identifier);
  std::string cacheDir = profileCacheDirectory(context.identifier);
  WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  // The page uses no HTTP authentication; this keeps the network process off the keyring.
  webkit_website_data_manager_set_persistent_credential_storage_enabled(dataManager, FALSE);
  self->context_ = webkit_web_context_new_with_website_data_manager(dataManager);
  g_object_unref(dataManager);
  if (!self->context_) {
    error = "cannot create the web context";
    return nullptr;
  }
  webkit_web_context_set_sandbox_enabled(self->context_, TRUE);
  // One page that lives as long as the window: no back-forward or page cache to keep around.
  webkit_web_context_set_cache_model(self->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (allowAutomation) webkit_web_context_set_automation_allowed(self->context_, TRUE);

  webkit_web_context_register_uri_scheme(self->context_, "tavo", &MainWindow::serve, self.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tavo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavo");
  step("web-context");

  self->contentManager_ = webkit_user_content_manager_new();
  static const char* const ownPages[] = {"tavo://localhost/*", nullptr};
  addUserScript(self->contentManager_, kStartupScript, nullptr, nullptr);
  addUserScript(self->contentManager_, kBridgeScript, nullptr, ownPages);
  addUserScript(self->contentManager_, kRelayScript, kBridgeWorld, ownPages);
  if (!syncAddress.empty()) {
    // Checked by chooseSyncAddress: no quote, backslash or angle bracket can end the literal.
    std::string script = "Object.defineProperty(window, '__TAVO_SYNC_URL__', { value: \"" +
                         syncAddress +
                         "\", enumerable: false, configurable: false, writable: false });";
    addUserScript(self->contentManager_, script.c_str(), nullptr, ownPages);
  }

  WebKitSettings* settings =
      webkit_settings_new_with_settings("enable-developer-extras", config.developerTools,
                                        "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // Without a usable GPU the only OpenGL is Mesa's software rasteriser, and compositing through it
  // costs more than it saves: loading it adds about a quarter of a second to the start and every
  // frame passes through it (virtual machines, remote sessions). The page is then drawn directly;
  // with a GPU, WebKit's own default stays.
  if (!gpuDeviceUsable()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context_,
                                             "user-content-manager", self->contentManager_,
                                             "settings", settings, "is-controlled-by-automation",
                                             allowAutomation, nullptr));
  g_object_unref(settings);
  if (!self->view_) {
    error = "cannot create the web view";
    return nullptr;
  }
  step("web-view");
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(&MainWindow::decidePolicy), self.get());

  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!self->window_) {
    error = "cannot create the main window";
    return nullptr;
  }
  gtk_window_set_title(self->window_, config.title.c_str());
  gtk_window_set_default_size(self->window_, config.width, config.height);
  gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = config.minWidth;
  hints.min_height = config.minHeight;
  gtk_window_set_geometry_hints(self->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GList* icons = nullptr;
  for (const auto& icon : context.icons) icons = g_list_append(icons, icon.get());
  gtk_window_set_icon_list(self->window_, icons);
  g_list_free(icons);

  // The page's colour from the first frame: behind the web view until the page paints, and on
  // the window itself until the web view has a surface.
  self->lightBackground_ = config.backgroundColor;
  self->darkBackground_ = config.darkBackgroundColor;
  GdkRGBA check{};
  for (const std::string* colour : {&config.backgroundColor, &config.darkBackgroundColor}) {
    if (!gdk_rgba_parse(&check, colour->c_str())) {
      error = "invalid background colour " + *colour;
      return nullptr;
    }
  }
  self->setDark(config.dark);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(self->window_)), "tavo-main");

  // The page, and the page-less message shown instead of reloading a page whose web process
  // keeps ending.
  self->stack_ = GTK_STACK(gtk_stack_new());
  gtk_stack_add_named(self->stack_, GTK_WIDGET(self->view_), "page");
  gtk_stack_add_named(self->stack_, recoveryMessage(self.get()), "message");
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->stack_));
  g_signal_connect(
      self->view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        static_cast<MainWindow*>(data)->onWebProcessTerminated(reason);
      }),
      self.get());
  g_signal_connect(self->window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                     static_cast<MainWindow*>(data)->minimised_ =
                         (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   self.get());
  g_signal_connect(self->window_, "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     auto* window = static_cast<MainWindow*>(data);
                     window->awaitingMap_ = false;
                     // The window manager drops the state when the window is withdrawn.
                     window->applyKeepOnTop();
                     if (window->focusAfterMap_) {
                       window->focusAfterMap_ = false;
                       if (!window->minimised_) window->present(window->focusTime_);
                     }
                     return FALSE;
                   }),
                   self.get());
  g_signal_connect(self->window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* window = static_cast<MainWindow*>(data);
                     window->window_ = nullptr;
                     window->view_ = nullptr;
                     if (window->onDestroyed_) window->onDestroyed_();
                   }),
                   self.get());

  std::string start = self->origin_ + "/";
  if (config.page != "index.html") start += config.page;
  self->startUri_ = start;
  webkit_web_view_load_uri(self->view_, start.c_str());
  step("load-started");
  gtk_widget_show_all(GTK_WIDGET(self->window_));
  return self;
}

void MainWindow::onWebProcessTerminated(WebKitWebProcessTerminationReason reason) {
  if (!view_) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  gint64 now = g_get_monotonic_time();
  std::erase_if(webProcessEnds_, [now](gint64 end) { return now - end > kCrashLoopWindowUs; });
  webProcessEnds_.push_back(now);
  if (webProcessEnds_.size() >= kCrashLoopEnds) {
    g_printerr(
        "[tavo] the page's web process %s, %zu times within %d s; showing a message "
        "instead of reloading\n",
        why, webProcessEnds_.size(), static_cast<int>(kCrashLoopWindowUs / G_USEC_PER_SEC));
    showRecoveryMessage(true);
    return;
  }
  // The page keeps its data in IndexedDB, so a reload loses nothing that was stored.
  g_printerr("[tavo] the page's web process %s; reloading the page\n", why);
  webkit_web_view_load_uri(view_, startUri_.c_str());
}

void MainWindow::showRecoveryMessage(bool visible) {
  if (stack_) gtk_stack_set_visible_child_name(stack_, visible ? "message" : "page");
}

MainWindow::~MainWindow() {
  onDestroyed_ = nullptr;
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (contentManager_) g_object_unref(contentManager_);
  if (context_) g_object_unref(context_);
}

bool MainWindow::visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

void MainWindow::show() {
  if (!window_ || visible()) return;
  if (hiddenMinimised_) {
    gtk_window_iconify(window_);  // before the map, so the window maps in the iconic state
    minimised_ = true;            // and a focus request right after does not restore it
  } else {
    awaitingMap_ = true;
  }
  applyKeepOnTop();  // asked for in the window's initial state, and again once it is mapped
  gtk_widget_show(GTK_WIDGET(window_));
}

void MainWindow::hide() {
  awaitingMap_ = focusAfterMap_ = false;
  if (!window_ || !visible()) return;
  hiddenMinimised_ = minimised_;
  gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::restore() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  minimised_ = hiddenMinimised_ = false;  // the window manager confirms with a state event later
  applyKeepOnTop();
}

void MainWindow::focus(guint32 time) {
  if (!window_ || !visible() || minimised_) return;
  if (awaitingMap_) {
    focusAfterMap_ = true;
    focusTime_ = time;
    return;
  }
  present(time);
}

void MainWindow::present(guint32 time) {
  gtk_window_present_with_time(window_, time ? time : compat::focusTimestamp(window_));
}

void MainWindow::setKeepOnTop(bool above) {
  keepOnTop_ = above;
  if (window_) gtk_window_set_keep_above(window_, above);
}

void MainWindow::applyKeepOnTop() {
  if (window_) gtk_window_set_keep_above(window_, keepOnTop_);
}

void MainWindow::setDark(bool dark) {
  const std::string& colour = dark ? darkBackground_ : lightBackground_;
  GdkRGBA background{};
  if (!gdk_rgba_parse(&background, colour.c_str())) return;  // checked at creation
  webkit_web_view_set_background_color(view_, &background);
  installWindowStyle(colour, dark);
}

}  // namespace tavo
