/*
 * Takes the process from its entry to the end of the event loop. startShell() builds the context,
 * settles which instance runs, opens the display, and then lets a ShellApp on its stack own the
 * window, bridge and tray. After that everything happens in callbacks on the main loop: the tray,
 * a second start, a Unix signal and the window's destruction reach the same object, find the
 * window through window() or end the loop through exit(). run() then returns the stored status,
 * and the destructor takes the parts down in a fixed order.
 */
#include "shell.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstring>

#include "compat.h"
#include "downloads.h"
#include "sync_address.h"
#include "tray_actions.h"

namespace tavo {

namespace {

// The benchmark's start-up profile: "mark <step> <monotonic µs>" lines on stderr.
void mark(const char* step) {
  g_printerr("mark %s %" G_GINT64_FORMAT "\n", step, g_get_monotonic_time());
}

// Disconnects itself, so one line is printed however many frames follow. The null data must match
// the one given at connect time, or the handler would not be found.
void afterFirstPaint(GdkFrameClock* clock, gpointer) {
  g_printerr("first-frame %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(afterFirstPaint), nullptr);
}

void loadChangedForReport(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) mark("load-committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  mark("load-finished");
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(loadChangedForReport),
                                       nullptr);
  // A view that is not realized has no frame clock; the report then ends without a first-frame
  // line.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view));
  if (!clock) return;
  g_signal_connect(clock, "after-paint", G_CALLBACK(afterFirstPaint), nullptr);
  // A page that has stopped changing may not paint again by itself, so a frame is requested to
  // make after-paint fire.
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

void reportFirstFrame(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(loadChangedForReport), nullptr);
}

}  // namespace

// The order matters. The appearance and tray callbacks reach main_ and the bridge was built on a
// reference to it, so all three go before the window. The loop goes last because the window's
// destroy callback quits it.
ShellApp::~ShellApp() {
  appearance_.reset();
  tray_.reset();
  bridge_.reset();
  main_.reset();
  g_main_loop_unref(loop_);
}

// Also gives nullptr when the MainWindow object exists but its GTK window does not, so callers
// test the result on each use rather than keep it.
MainWindow* ShellApp::window(const std::string& label) const {
  if (main_ && main_->window() && main_->label() == label) return main_.get();
  return nullptr;
}

// Each step builds on the one before. On an error the parts already made stay in their members
// until the destructor releases them.
std::string ShellApp::setupShell() {
  if (context_.windows.empty()) return "missing window config";
  // A copy, so that the dark flag can be set without changing the context.
  MainWindowConfig config = context_.windows.front();
  // Before the window: its first frame is already in the desktop's light or dark.
  appearance_ = std::make_unique<DesktopAppearance>();
  config.dark = appearance_->dark();
  std::string error;
  main_ =
      MainWindow::create(context_, config, options_.allowAutomation, options_.syncAddress, error,
                         options_.reportFirstFrame ? mark : std::function<void(const char*)>());
  if (!main_) return error;
  appearance_->onChange([this](bool dark) {
    if (main_) main_->setDark(dark);
  });
  installDownloadHandler(main_->webContext());
  // Closing the window ends the program; hiding it does not.
  main_->onDestroyed([this] { exit(kExitOk); });
  bridge_ = std::make_unique<HostBridge>(
      *main_, context_.permissions, [this](const std::string& label) { return window(label); });
  if (options_.allowAutomation) {
    // The signal passes only a plain pointer, so the lambda captures nothing (the + turns it into
    // a function pointer) and gets the app as its data.
    g_signal_connect(
        main_->webContext(), "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* app = static_cast<ShellApp*>(data);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, app->context_.productName.c_str());
          webkit_application_info_set_version(info, TAVO_VERSION_MAJOR, TAVO_VERSION_MINOR,
                                              TAVO_VERSION_PATCH);
          webkit_automation_session_set_application_info(session, info);
          // Drops the reference that webkit_application_info_new() gave us; the session keeps its
          // own.
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                             auto* main = static_cast<ShellApp*>(data)->main_.get();
                             // Hands the driver the existing main view instead of a new one, so
                             // automation acts on the page the program really shows.
                             return main ? main->view() : nullptr;
                           }),
                           app);
        }),
        this);
  }

  if (options_.reportFirstFrame) {
    mark("window-created");
    reportFirstFrame(main_->view());
  }

  tray_ = Tray::create(
      context_,
      {[this](const std::string& id) { onTrayMenuItem(id); }, [this] { onTrayLeftClick(); }},
      error);
  if (!tray_) return error;
  if (options_.reportFirstFrame) mark("tray-created");
  return {};
}

// applyActivation() comes first because it yields the launch time that focus() needs at the end.
// Without a main window the event is dropped.
void ShellApp::onSecondInstance(const HandoverEvent& event) {
  // The arguments and the working directory are not used; a hand-over whose payload could not be
  // taken shows the window all the same.
  MainWindow* main = window("main");
  if (!main) return;
  guint32 launched = compat::applyActivation(main->window(), event.activation);
  main->show();
  main->restore();
  main->focus(launched);
}

void ShellApp::onTrayMenuItem(const std::string& id) {
  // Handled before the window lookup, so quitting works even when there is no window.
  if (id == "quit") return exit(kExitOk);
  if (MainWindow* main = window("main")) applyTrayMenuItem(id, *main);
}

void ShellApp::onTrayLeftClick() {
  if (MainWindow* main = window("main")) toggleFromTray(*main);
}

// Does not end the process: it stores the status and asks the loop to stop, and run() returns once
// the current callback is done. It counts only while the loop runs, because g_main_loop_run()
// starts afresh.
void ShellApp::exit(int status) {
  status_ = status;
  g_main_loop_quit(loop_);
}

int ShellApp::run() {
  g_main_loop_run(loop_);
  return status_;
}

int startShell(int argc, char** argv, const ShellOptions& options) {
  // Answered before the instance check and GTK, so it works without a display and beside a running
  // instance.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    g_print("Tavo %s\n", appVersion());
    return kExitOk;
  }
  // GTK derives a program name from argv[0] only when none is set, so this must precede
  // gtk_init_check().
  g_set_prgname("tavo");
  if (options.reportFirstFrame) mark("main");

  std::string error;
  auto context = buildAppContext(error);
  if (!context) {
    g_printerr("tavo: the compiled-in application context failed during creation: %s\n",
               error.c_str());
    return kExitFatal;
  }
  g_set_application_name(context->productName.c_str());
  if (options.reportFirstFrame) mark("context-built");

  // Single instance first: a second start hands over and ends before any window or tray exists.
  InstanceLock::Role role;
  // Declared before app and therefore destroyed after it.
  auto lock = InstanceLock::acquire(context->identifier, role, error);
  if (!lock) {
    g_printerr("tavo: single-instance check failed: %s\n", error.c_str());
    return kExitFatal;
  }
  if (role == InstanceLock::Role::second) {
    InstanceHandover handover;
    char* cwd = g_get_current_dir();
    handover.workingDirectory = cwd;
    g_free(cwd);
    // GTK has not been initialised here, so argv still holds its options too and the running
    // instance gets the full command line.
    for (int i = 0; i < argc; ++i) handover.arguments.emplace_back(argv[i]);
    // A launcher that started us again waits for its start-up notification to complete.
    Activation activation;
    if (const char* id = g_getenv("DESKTOP_STARTUP_ID")) activation.startupId = id;
    if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN")) activation.token = token;
    sendHandover(lock->socketPath(), handover, activation);
    compat::completeStartupNotification(activation.startupId);
    return kExitOk;
  }

  // Removes the options GTK knows from argc and argv, so the address choice below sees only the
  // rest. Unlike gtk_init() it returns on failure, which leaves room for our own message and
  // status.
  if (!gtk_init_check(&argc, &argv)) {
    g_printerr("tavo: cannot open the display\n");
    return kExitFatal;
  }
  if (options.reportFirstFrame) mark("gtk-ready");
  ShellOptions chosen = options;
  const char* variable = g_getenv(std::string(kSyncAddressVariable).c_str());
  // An unset variable is passed as nullopt and so stays distinct from one that is set but empty.
  SyncAddressChoice sync =
      chooseSyncAddress(std::vector<std::string>(argv, argv + argc),
                        variable ? std::optional<std::string_view>(variable) : std::nullopt);
  if (!sync.refusal.empty())
    g_printerr("tavo: ignoring the sync service address given at start: %s\n",
               sync.refusal.c_str());
  // A refused address does not stop the start; without a chosen one the empty string leaves the
  // decision to the page.
  chosen.syncAddress = sync.address.value_or("");
  ShellApp app(std::move(*context), chosen);
  // The callback keeps a reference to app, which lives on this stack frame until the loop has
  // ended.
  if (!lock->listen([&app](const HandoverEvent& event) { app.onSecondInstance(event); }, error)) {
    g_printerr("tavo: %s\n", error.c_str());
    return kExitFatal;
  }
  if (std::string failure = app.setupShell(); !failure.empty()) {
    g_printerr("tavo: start-up failed: %s\n", failure.c_str());
    return kExitFatal;
  }
  // A session logout or `kill` is an orderly end too: leave the loop so that the web view is torn
  // down properly and the page's storage is written out.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib runs this callback from the main loop, not inside the signal handler, so it may call
    // exit(). G_SOURCE_CONTINUE keeps the source, so a repeated signal takes the same path instead
    // of killing the process during the teardown.
    g_unix_signal_add(
        signal,
        +[](gpointer data) -> gboolean {
          static_cast<ShellApp*>(data)->exit(kExitOk);
          return G_SOURCE_CONTINUE;
        },
        &app);
  }
  return app.run();
}

}  // namespace tavo
