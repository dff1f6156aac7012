// webstore-writer: a WebKitGTK web view writes local storage for the app's
// origin (app://localhost) into a data folder, as the app's web view does.
//
//   webstore-writer BASE_DIR KEY=VALUE...
//
// Exit status 0 once the page has written every item, 1 on a time-out.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

std::string jsString(const std::string& s) {
  std::string out = "\"";
  // Unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative and match
  // the control-character test below.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string gPage;
// Stays 1 until titleChanged sees the page's last step, so leaving the main loop by the time-out
// reports failure.
int gStatus = 1;

void servePage(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* in = g_memory_input_stream_new_from_data(g_strdup(gPage.c_str()), static_cast<gssize>(gPage.size()), g_free);
  webkit_uri_scheme_request_finish(request, in, static_cast<gint64>(gPage.size()), "text/html");
  g_object_unref(in);
}

void titleChanged(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* t = webkit_web_view_get_title(view);
  if (t && std::string(t) == "written") {
    gStatus = 0;
    // Give the storage process a moment to write its file.
    g_timeout_add(1000, [](gpointer) -> gboolean { gtk_main_quit(); return FALSE; }, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: webstore-writer BASE_DIR KEY=VALUE...\n");
    return 2;
  }
  // Removes the options GTK itself understands from argv, so the items are read after it. Without
  // a display it ends the process here.
  gtk_init(&argc, &argv);
  std::string script;
  for (int i = 2; i < argc; ++i) {
    std::string kv = argv[i];
    // Splits at the first '=', so a=b=c stores b=c under a.
    auto eq = kv.find('=');
    if (eq == std::string::npos) return 2;
    script += "localStorage.setItem(" + jsString(kv.substr(0, eq)) + "," + jsString(kv.substr(eq + 1)) + ");";
  }
  // The title is set last: a setItem that throws ends the script before it, and the run then times
  // out.
  gPage = "<!doctype html><script>" + script + "document.title='written';</script>";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", argv[1], "base-cache-directory",
                                                                   (std::string(argv[1]) + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(ctx, "app", servePage, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // Connected before the load starts, so the title change cannot be missed.
  g_signal_connect(view, "notify::title", G_CALLBACK(titleChanged), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  g_timeout_add(20000, [](gpointer) -> gboolean { gtk_main_quit(); return FALSE; }, nullptr);
  gtk_main();
  return gStatus;
}
