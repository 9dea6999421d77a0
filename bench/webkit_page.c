/* WebKitGTK's own start and pages, the peer the window's figures are
 * measured against: a plain GTK window of 1200x800 with one WebKitWebView
 * of the default web context, nothing else (no scheme, bridge, tray or
 * application of ours).
 *
 *   webkit_page          loads a trivial page whose one inline script says
 *                        when it runs on the page's console, copied to the
 *                        standard output as "peer first script: <ms since
 *                        the Unix epoch>" (the clock of the window's own
 *                        start line), and before it each step of its own
 *                        start as "peer step: <name> <ms since the Unix
 *                        epoch>" (GTK set up, view made, window shown,
 *                        page load started, page committed)
 *   webkit_page URL FIFO loads URL and says "ready" once it has loaded;
 *                        then runs each line "ID<tab>BODY" read from the
 *                        named pipe FIFO in the page, BODY as the body of an
 *                        async function, and writes its value as one line:
 *                        "= ID " and the value as JSON, or "! ID " and the
 *                        error. It ends when the pipe's writer closes it.
 *
 * Built against webkit2gtk-4.1 alone, as any program of that engine is. */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* kTrivialPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>peer</title></head><body>"
    "<script>console.info('peer first script: ' + (performance.timeOrigin + performance.now()).toFixed(1))</script>"
    "</body></html>";

static void called(GObject* from, GAsyncResult* result, gpointer data) {
  char* id = data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(from), result, &error);
  if (value == NULL) {
    char* line = g_strdelimit(g_strdup(error->message), "\n", ' ');
    printf("! %s %s\n", id, line);
    g_free(line);
    g_error_free(error);
  } else {
    char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
    printf("= %s %s\n", id, json ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  fflush(stdout);
  g_free(id);
}

static gboolean script_line(GIOChannel* in, GIOCondition condition, gpointer data) {
  WebKitWebView* view = data;
  char* line = NULL;
  gsize length = 0;
  GIOStatus status = G_IO_STATUS_AGAIN;
  if (condition & G_IO_IN) {
    while ((status = g_io_channel_read_line(in, &line, &length, NULL, NULL)) == G_IO_STATUS_NORMAL) {
      g_strchomp(line);
      char* tab = strchr(line, '\t');
      if (tab != NULL) {
        *tab = '\0';
        webkit_web_view_call_async_javascript_function(view, tab + 1, -1, NULL, NULL, NULL, NULL, called,
                                                        g_strdup(line));
      }
      g_free(line);
    }
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED || g_object_get_data(G_OBJECT(view), "peer-ready")) return;
  g_object_set_data(G_OBJECT(view), "peer-ready", view);
  /* open without waiting for the writer, who opens it once told "ready" */
  int fd = open(data, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    perror("the scripts' pipe");
    gtk_main_quit();
    return;
  }
  GIOChannel* in = g_io_channel_unix_new(fd);
  g_io_channel_set_flags(in, G_IO_FLAG_NONBLOCK, NULL);
  g_io_channel_set_close_on_unref(in, TRUE);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, script_line, view);
  g_io_channel_unref(in);
  printf("ready\n");
  fflush(stdout);
}

/* a step of the trivial page's start, for the benchmark to set beside the
 * window's own */
static void step(gboolean trivial, const char* name) {
  if (trivial) printf("peer step: %s %.1f\n", name, g_get_real_time() / 1000.0);
}

static void trivial_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_STARTED) step(TRUE, "page load started");
  if (event == WEBKIT_LOAD_COMMITTED) step(TRUE, "page committed");
  fflush(stdout);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const gboolean trivial = argc <= 2;
  step(trivial, "GTK set up");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "WebKit peer");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (!trivial) {
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), argv[2]);
    webkit_web_view_load_uri(view, argv[1]);
  } else {
    g_signal_connect(view, "load-changed", G_CALLBACK(trivial_load_changed), NULL);
    webkit_web_view_load_html(view, kTrivialPage, "http://localhost/");
  }
  step(trivial, "view made");
  gtk_widget_show_all(window);
  step(trivial, "window shown");
  fflush(stdout);
  gtk_main();
  return 0;
}
