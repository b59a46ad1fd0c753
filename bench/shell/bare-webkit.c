/* The benchmark's yardstick: a bare WebKitGTK window that serves a page folder from a custom
 * scheme and reports its first drawn frame after the page's load, like tavo-bench does.
 * Usage: bare-webkit PAGE_DIR [--sandbox]; with --sandbox the web process runs in WebKit's
 * sandbox, as tavo's does, which shows what the sandbox alone costs. */
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

/* Set once in main before the scheme is registered; serve reads it for each request. It points
   into argv and is not freed. */
static const char* folder;

/* Goes by the suffix alone and is case-sensitive, so "A.PNG" is served as
   application/octet-stream. */
static const char* content_type(const char* path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  if (g_str_has_suffix(path, ".svg")) return "image/svg+xml";
  if (g_str_has_suffix(path, ".png")) return "image/png";
  return "application/octet-stream";
}

/* Answers every request of the page from the folder. A path that is no regular file gets
   index.html: the start address has the path "/", which names the folder itself and so falls
   through to it. */
static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  char* file = g_build_filename(folder, path, NULL);
  if (!g_file_test(file, G_FILE_TEST_IS_REGULAR)) {
    g_free(file);
    file = g_build_filename(folder, "index.html", NULL);
  }
  gchar* bytes = NULL;
  gsize size = 0;
  g_file_get_contents(file, &bytes, &size, NULL);
  /* The stream takes over the bytes and releases them with g_free, so they must not be freed here. */
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, size, g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, content_type(file));
  /* The response takes ownership of these headers, which is why they are not released below with
     the response and the stream. */
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type(file));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_free(file);
}

/* Reports the monotonic clock in microseconds on stderr, then disconnects itself, so later frames
   print nothing. */
static void after_paint(GdkFrameClock* clock, gpointer data) {
  (void)data;
  g_printerr("first-frame %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  g_signal_handlers_disconnect_by_func(clock, after_paint, NULL);
}

/* Waits for the end of the load before listening for a paint, so frames drawn while loading are
   not reported. It disconnects itself so that a further load does not arm the report again. */
static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, load_changed, NULL);
  g_signal_connect(gtk_widget_get_frame_clock(GTK_WIDGET(view)), "after-paint",
                   G_CALLBACK(after_paint), NULL);
  /* A page at rest may have nothing left to draw; the requested redraw makes sure a frame follows
     and after-paint fires. */
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

/* Drawn the way tavo draws: without a usable GPU device, no hardware acceleration. */
static gboolean gpu_device_usable(void) {
  if (g_access("/dev/nvidia0", R_OK | W_OK) == 0) return TRUE;
  GDir* dir = g_dir_open("/dev/dri", 0, NULL);
  if (!dir) return FALSE;
  gboolean usable = FALSE;
  const char* name;
  while (!usable && (name = g_dir_read_name(dir))) {
    /* Only render and card nodes count; the other entries of the directory are skipped. The loop
       ends at the first node this user can both read and write. */
    if (!g_str_has_prefix(name, "renderD") && !g_str_has_prefix(name, "card")) continue;
    gchar* path = g_build_filename("/dev/dri", name, NULL);
    usable = g_access(path, R_OK | W_OK) == 0;
    g_free(path);
  }
  g_dir_close(dir);
  return usable;
}

/* gtk_init removes the options it knows from argv, so the checks on argc have to come after it. */
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  folder = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
  if (argc > 2 && g_strcmp0(argv[2], "--sandbox") == 0) {
    /* WebKit wants this set before the context starts its first web process, so it comes ahead of
       the view. */
    webkit_web_context_set_sandbox_enabled(context, TRUE);
  }
  webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 780);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (!gpu_device_usable()) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
