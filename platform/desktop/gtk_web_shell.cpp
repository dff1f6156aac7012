// GTK 3 and WebKitGTK behind web_shell.h.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/web_shell.h"

namespace desktop {

namespace {

// Shared callback of PostMain and PostMainAfter. It takes ownership of the heap-allocated
// function, which is freed on return, so the source has to be removed after this one call.
gboolean runOnce(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

// One pending request for an app-scheme URL. It holds its own reference to WebKit's request, so a
// hook may keep the shared pointer and answer after the scheme callback has returned.
class GtkSchemeRequest : public SchemeRequest {
 public:
  explicit GtkSchemeRequest(WebKitURISchemeRequest* r) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~GtkSchemeRequest() override { g_object_unref(request_); }
  std::string url() const override {
    const char* u = webkit_uri_scheme_request_get_uri(request_);
    return u ? u : "";
  }
  void respond(int status, const std::map<std::string, std::string>& headers, const std::string& body) override {
    // The stream gets its own copy, so the caller's string may go once this returns. The g_free
    // handed over below has to match this allocator. For an empty body g_memdup2 gives null, and
    // the stream has length 0.
    auto* copy = g_memdup2(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) {
      soup_message_headers_append(h, k.c_str(), v.c_str());
      // WebKit takes the MIME type apart from the headers and without parameters: "text/html;
      // charset=utf-8" sets "text/html", while the header keeps the full value. The comparison is
      // case-sensitive, so the key must be spelled exactly like this.
      if (k == "Content-Type") {
        std::string type = v.substr(0, v.find(';'));
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
      }
    }
    // The response takes ownership of the headers, hence no unref for them below.
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
    g_object_unref(stream);
  }
  void fail(const std::string& domain, int code) override {
    GError* err = g_error_new_literal(g_quark_from_string(domain.c_str()), code, "no URL");
    webkit_uri_scheme_request_finish_error(request_, err);
    g_error_free(err);
  }

 private:
  WebKitURISchemeRequest* request_;
};

// One window with its web view and menu bar, wired to the hooks. The constructor makes only the
// web context and the content manager, so that schemes and user scripts can be added before build
// creates the view on top of them. Calls that touch the window or the view need build first.
// Signal handlers receive a raw this, and a hook that is not set is skipped.
class GtkWebShell : public WebShell {
 public:
  explicit GtkWebShell(WebShellOptions o) : options_(std::move(o)) {
    // Without a data folder WebKit uses its default storage locations. The context holds its own
    // reference to the data manager, so ours is dropped right away.
    if (options_.dataFolder.empty()) {
      context_ = webkit_web_context_new();
    } else {
      WebKitWebsiteDataManager* data =
          webkit_website_data_manager_new("base-data-directory", options_.dataFolder.c_str(), nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    }
    // WebKit emits this when it is about to launch a web process, which is when the extension
    // folder has to be known.
    g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer self) {
                       auto* s = static_cast<GtkWebShell*>(self);
                       if (!s->options_.webExtensionFolder.empty()) {
                         webkit_web_context_set_web_extensions_directory(c, s->options_.webExtensionFolder.c_str());
                       }
                     }),
                     this);
    content_ = webkit_user_content_manager_new();
  }
  // The screen and the display belong to GDK and outlive this object, so the handlers that carry
  // this are cut first. Destroying the window takes the box, the menu bar and the view along. The
  // tested members are null when build or installMainMenu never ran.
  ~GtkWebShell() override {
    if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
    if (display_) g_signal_handlers_disconnect_by_data(display_, this);
    if (window_) gtk_widget_destroy(window_);
    if (accel_) g_object_unref(accel_);
    g_object_unref(content_);
    g_object_unref(context_);
  }

  Hooks& hooks() override { return hooks_; }

  void addUserScript(const std::string& source) override {
    // Runs before the page's own scripts, and not in subframes. The two nulls are the allow and
    // block lists, so no URL is excluded. The manager keeps its own reference to the script.
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, s);
    webkit_user_script_unref(s);
  }

  // Routes requests for the scheme to the schemeRequest hook, which may answer later. Without a
  // hook the answer is an immediate 404 with no body, so the page is not left waiting.
  void registerAppScheme(const std::string& scheme) override {
    webkit_web_context_register_uri_scheme(
        context_, scheme.c_str(),
        +[](WebKitURISchemeRequest* r, gpointer self) {
          auto* s = static_cast<GtkWebShell*>(self);
          auto req = std::make_shared<GtkSchemeRequest>(r);
          if (s->hooks_.schemeRequest) s->hooks_.schemeRequest(req);
          else req->respond(404, {}, "");
        },
        this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    // Secure keeps the scheme from counting as mixed content on an HTTPS page; CORS-enabled lets
    // pages make cross-origin requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  }

  // Makes the window and the view and connects their signals; to be called once. The window itself
  // stays hidden until show, but its size is already pinned here.
  void build() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    // The size is ours alone: the hints pin it (the user cannot resize
    // it), and the page's own preferred size never moves it.
    width_ = options_.width;
    pageHeight_ = options_.height;
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // Both properties can be set only at construction, so this is where the data folder, the
    // schemes and the user scripts come to apply to the view.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, nullptr));
    GdkRGBA black = {0, 0, 0, 1};
    webkit_web_view_set_background_color(view_, &black);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.consoleToStdout);
    // Every window.open reaches the pop-up policy, which never makes a window.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // The menu bar (installMainMenu) goes above the page.
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed from the end, so that the menu bar, packed from the start at a later time, lands
    // above it. Expand and fill give the view whatever height the bar leaves.
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                       auto* s = static_cast<GtkWebShell*>(self);
                       if (s->hooks_.webProcessTerminated) s->hooks_.webProcessTerminated();
                     }),
                     this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(onUserMessage), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       auto* s = static_cast<GtkWebShell*>(self);
                       // The signal comes for each stage of a load. The finished stage also
                       // follows a load that failed, so the hook does not mean success.
                       if (e == WEBKIT_LOAD_FINISHED && s->hooks_.loadFinished) s->hooks_.loadFinished();
                     }),
                     this);
    // window.open comes here without a policy decision: the pop-up policy
    // decides, and no web view is ever made.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                       auto* s = static_cast<GtkWebShell*>(self);
                       if (s->hooks_.popup) s->hooks_.popup(s->infoOf(action));
                       return nullptr;
                     }),
                     this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* s = static_cast<GtkWebShell*>(self);
                       if (s->hooks_.closeRequested) s->hooks_.closeRequested();
                       // TRUE stops GTK's default handling, which would destroy the window.
                       // Closing is left to the closeRequested hook.
                       return TRUE;
                     }),
                     this);
    // The property changes when focus is gained and when it is lost, so the hook runs for both;
    // isInFront tells them apart.
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       auto* s = static_cast<GtkWebShell*>(self);
                       if (s->hooks_.becameActive) s->hooks_.becameActive();
                     }),
                     this);
    // Mapping the window runs the hook too, because without a window manager the active state
    // never changes. FALSE lets GTK carry on with the event.
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* s = static_cast<GtkWebShell*>(self);
                       if (s->hooks_.becameActive) s->hooks_.becameActive();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
    // Screens: added, removed, resized; the window moved to another one.
    screen_ = gtk_widget_get_screen(window_);
    display_ = gdk_screen_get_display(screen_);
    // The two GdkScreen signals share this signature; the monitor signals pass one more argument
    // and need handlers of their own. One change to the screens can set off several of them, so
    // the hook must bear being called repeatedly.
    auto changed = G_CALLBACK(+[](GdkScreen*, gpointer self) { static_cast<GtkWebShell*>(self)->screenChanged(); });
    g_signal_connect(screen_, "monitors-changed", changed, this);
    g_signal_connect(screen_, "size-changed", changed, this);
    g_signal_connect(display_, "monitor-added", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer self) {
                       static_cast<GtkWebShell*>(self)->screenChanged();
                     }),
                     this);
    g_signal_connect(display_, "monitor-removed", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer self) {
                       static_cast<GtkWebShell*>(self)->screenChanged();
                     }),
                     this);
    g_signal_connect(window_, "screen-changed", G_CALLBACK(+[](GtkWidget*, GdkScreen*, gpointer self) {
                       static_cast<GtkWebShell*>(self)->screenChanged();
                     }),
                     this);
    gtk_widget_show_all(box_);
    applySize();
  }

  void loadUrl(const std::string& url, int) override { webkit_web_view_load_uri(view_, url.c_str()); }
  // With a null base URI the document counts as about:blank, so relative links in the HTML have
  // nothing to resolve against.
  void loadHtml(const std::string& html) override { webkit_web_view_load_html(view_, html.c_str(), nullptr); }
  void reload() override { webkit_web_view_reload(view_); }

  // Runs the script in the page and later hands done the result as JSON text: 1+1 gives 2, and a
  // string arrives with its quotes. It gets nullopt when the script throws or the value has no
  // JSON form, such as undefined. An empty done is allowed.
  void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    // The C callback can carry only a pointer, so the function moves to the heap; the callback
    // below takes ownership and frees it.
    auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>)>> fn(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
          std::optional<std::string> out;
          if (v) {
            char* json = jsc_value_to_json(v, 0);
            if (json) out = json;
            g_free(json);
            g_object_unref(v);
          }
          if (err) g_error_free(err);
          if (*fn) (*fn)(out);
        },
        cb);
  }

  // Blocks until the dialog is closed, but in a nested main loop: posted functions and other
  // events can run before this returns.
  void showAlert(const std::string& title, const std::string& body) override {
    // The text goes in as an argument to "%s", not as the format, so a percent sign in it is shown
    // as it stands.
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                          title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", body.c_str());
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  }

  // Shows the dialog and returns at once. Later done gets the index of the pressed button and the
  // field's text, which is empty without a field. Closing the dialog some other way gives a
  // negative GTK response, passed on as -1.
  void runPanel(const std::string& message, const std::vector<std::string>& buttons, bool textField,
                const std::string& defaultText, std::function<void(int, std::string)> done) override {
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), options_.title.c_str());
    gtk_window_set_role(GTK_WINDOW(d), "javascript-panel");
    // The default button ("OK", index 0) on the right, as GTK lays them out.
    for (size_t i = buttons.size(); i-- > 0;) {
      // The index doubles as GTK's response id, which is how done comes to receive it. With two
      // buttons, index 1 is added first and index 0 last.
      gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
    GtkWidget* entry = nullptr;
    if (textField) {
      entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(entry), defaultText.c_str());
      // Enter in the field presses the default button, so done gets 0 as if it had been clicked.
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_widget_set_size_request(entry, 260, 24);
      gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), entry, FALSE, FALSE, 0);
    }
    // What the response handler needs. The signal connection owns it and deletes it when the
    // dialog goes, with or without a response. The entry is null when there is no text field.
    struct Pending {
      GtkWidget* entry;
      std::function<void(int, std::string)> done;
    };
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                            auto* p = static_cast<Pending*>(data);
                            // The text and the callback are taken out first, since destroying the
                            // dialog also ends the entry and p. Because done runs last, it can
                            // open another panel with this one already gone.
                            std::string text = p->entry ? gtk_entry_get_text(GTK_ENTRY(p->entry)) : "";
                            auto done = std::move(p->done);
                            gtk_widget_destroy(GTK_WIDGET(dialog));  // frees p
                            if (done) done(response >= 0 ? response : -1, text);
                          }),
                          new Pending{entry, std::move(done)},
                          +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
                          static_cast<GConnectFlags>(0));
    gtk_widget_show_all(d);
    if (entry) gtk_widget_grab_focus(entry);
  }

  // Builds the bar from scratch, dropping the previous bar and its shortcuts, so it can be called
  // again whenever items or check marks change. The bar goes into box_, so build must have run.
  void installMainMenu(const MainMenu& menu, std::function<void(MenuAction)> onAction) override {
    if (menuBar_) gtk_widget_destroy(menuBar_);
    if (accel_) {
      gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_);
      g_object_unref(accel_);
    }
    onMenuAction_ = std::move(onAction);
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
    menuBar_ = gtk_menu_bar_new();
    for (const auto& section : menu) {
      GtkWidget* top = gtk_menu_item_new_with_label(section.title.c_str());
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), accel_);
      for (const auto& item : section.items) {
        // An item without an action is a separator; its title, key and check mark are not looked
        // at.
        if (!item.action) {
          gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
          continue;
        }
        GtkWidget* w = item.checkable ? gtk_check_menu_item_new_with_label(item.title.c_str())
                                      : gtk_menu_item_new_with_label(item.title.c_str());
        // Done before the handler is connected: changing the check state emits "activate", and
        // building the menu must not run the action.
        if (item.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        // Stored plus one, because a key that was never set reads as null, that is 0. Action 0 is
        // stored as 1 and read back as 0; a missing key comes out as -1, which the handler drops.
        g_object_set_data(G_OBJECT(w), "zephlin-action", GINT_TO_POINTER(static_cast<int>(*item.action) + 1));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* s = static_cast<GtkWebShell*>(self);
                           int a = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "zephlin-action")) - 1;
                           if (a >= 0 && s->onMenuAction_) s->onMenuAction_(static_cast<MenuAction>(a));
                         }),
                         this);
        // Only a one-character key makes a shortcut, and its case chooses Shift: "z" is Ctrl+Z,
        // "Z" is Ctrl+Shift+Z. The keyval is registered in lower case either way. The unsigned
        // cast keeps the value in the range isupper and tolower accept.
        if (item.key.size() == 1) {
          unsigned char k = static_cast<unsigned char>(item.key[0]);
          auto mods = static_cast<GdkModifierType>(GDK_CONTROL_MASK | (std::isupper(k) ? GDK_SHIFT_MASK : 0));
          gtk_widget_add_accelerator(w, "activate", accel_, gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(k))),
                                     mods, GTK_ACCEL_VISIBLE);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
      gtk_menu_shell_append(GTK_MENU_SHELL(menuBar_), top);
    }
    gtk_box_pack_start(GTK_BOX(box_), menuBar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menuBar_);
    applySize();  // the page keeps its height below the bar
  }

  // Passes the editing actions on to the page as WebKit commands. Any other action is ignored, so
  // the caller need not sort them first.
  void performEditingCommand(MenuAction action) override {
    const char* command = nullptr;
    switch (action) {
      case MenuAction::undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
      case MenuAction::redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
      case MenuAction::cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
      case MenuAction::copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
      case MenuAction::paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
      case MenuAction::selectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
      default: return;
    }
    webkit_web_view_execute_editing_command(view_, command);
  }

  void show() override {
    gtk_widget_show(window_);
    // Also raises the window and asks for focus when it was visible already, which showing it
    // alone would not do.
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hide() override { gtk_widget_hide(window_); }
  bool isVisible() override { return window_ && gtk_widget_get_visible(window_); }
  // Visible, neither withdrawn nor minimised, and active. Without a window manager the last test
  // is waived, as no window could pass it. The GDK window is null until the widget is realised,
  // and its state is then not consulted.
  bool isInFront() override {
    if (!window_ || !gtk_widget_get_visible(window_)) return false;
    GdkWindow* w = gtk_widget_get_window(window_);
    if (w && (gdk_window_get_state(w) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED))) return false;
    return gtk_window_is_active(GTK_WINDOW(window_)) || !hasWindowManager();
  }
  // The window's size is the page's and the menu bar's (also before it is
  // first shown).
  Frame frame() override {
    Frame f;
    gtk_window_get_position(GTK_WINDOW(window_), &f.x, &f.y);
    f.width = width_;
    f.height = pageHeight_ + menuBarHeight();
    return f;
  }
  // The inverse of frame: under a 25-pixel bar, a height of 625 gives the page 600. A height of 20
  // would leave -5 and is raised to 1, so frame then reports 26.
  void setFrame(const Frame& f) override {
    width_ = f.width;
    pageHeight_ = std::max(1, f.height - menuBarHeight());  // the page gets what the menu bar leaves
    applySize();
    gtk_window_move(GTK_WINDOW(window_), f.x, f.y);
  }
  // The usable part of the monitor the window is on. Until the window is realised the primary
  // monitor stands in, or monitor 0 if none is primary. It is nullopt without a display or a
  // monitor.
  std::optional<Frame> screenWorkArea() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkWindow* w = window_ ? gtk_widget_get_window(window_) : nullptr;
    GdkMonitor* m = w ? gdk_display_get_monitor_at_window(display, w) : gdk_display_get_primary_monitor(display);
    if (!m) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    return Frame{r.x, r.y, r.width, r.height};
  }

  // Saves the visible part of the page as a PNG and reports the outcome later. Unlike in evaluate,
  // done is called without a test and must hold a function.
  void snapshot(const std::string& pngPath, std::function<void(bool)> done) override {
    struct Pending {
      std::string path;
      std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
          // A failed snapshot has a null surface, which skips the write and reports false, as does
          // a file that cannot be written.
          bool ok = surface && cairo_surface_write_to_png(surface, p->path.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface) cairo_surface_destroy(surface);
          if (err) g_error_free(err);
          p->done(ok);
        },
        new Pending{pngPath, std::move(done)});
  }

  // Waits for the clipboard's owner in a nested main loop, so other events can run before it
  // returns. It gives nullopt when the clipboard holds no text.
  std::optional<std::string> clipboardText() override {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!t) return std::nullopt;
    std::string s = t;
    g_free(t);
    return s;
  }
  void setClipboardText(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  }
  void clearClipboard() override { gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)); }

 private:
  // Without a window manager (a bare X server) no window is ever active.
  static bool hasWindowManager() {
    GdkScreen* screen = gdk_screen_get_default();
    // A screen that is not X11, as under Wayland, counts as managed, so isInFront goes by the
    // active state there.
    if (!screen || !GDK_IS_X11_SCREEN(screen)) return true;
    const char* name = gdk_x11_screen_get_window_manager_name(screen);
    // GDK reports "unknown" when no window manager has announced itself on the screen.
    return name && std::string(name) != "unknown";
  }

  // Pins the window to the page's size plus the menu bar. Equal minimum and maximum hints fix the
  // size, so new hints must go in before the resize, or the old ones would hold it back. Needed
  // after each change to width_, pageHeight_ or the bar.
  void applySize() {
    GdkGeometry g{};
    g.min_width = g.max_width = width_;
    g.min_height = g.max_height = pageHeight_ + menuBarHeight();
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(GTK_WINDOW(window_), g.min_width, g.min_height);
  }

  // Asks for the bar's preferred height, not its allocated one, so the answer holds before the
  // window is first shown. It is 0 when no bar is installed or the bar is hidden.
  int menuBarHeight() {
    int bar = 0;
    if (menuBar_ && gtk_widget_get_visible(menuBar_)) gtk_widget_get_preferred_height(menuBar_, &bar, nullptr);
    return bar;
  }

  void screenChanged() {
    // The work area follows the screens once GDK has read them again.
    PostMain([this] {
      if (hooks_.screenChanged) hooks_.screenChanged();
    });
  }

  // Hands alert, confirm and prompt dialogs to the scriptDialog hook. TRUE keeps WebKit from
  // showing its own dialog; FALSE, for other kinds or without a hook, leaves it to WebKit.
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* s = static_cast<GtkWebShell*>(self);
    ScriptDialogKind kind;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT: kind = ScriptDialogKind::alert; break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: kind = ScriptDialogKind::confirm; break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: kind = ScriptDialogKind::prompt; break;
      default: return FALSE;  // leaving the page: WebKit asks itself
    }
    if (!s->hooks_.scriptDialog) return FALSE;
    const char* message = webkit_script_dialog_get_message(dialog);
    const char* defaultText = kind == ScriptDialogKind::prompt ? webkit_script_dialog_prompt_get_default_text(dialog) : "";
    // Keeps the dialog alive after this handler returns, so that the hook can answer later; the
    // reply below gives the reference back.
    webkit_script_dialog_ref(dialog);
    // The page waits until the dialog is closed, however the reply comes.
    auto answered = std::make_shared<bool>(false);
    s->hooks_.scriptDialog(kind, message ? message : "", defaultText ? defaultText : "",
                           [dialog, kind, answered](bool confirmed, std::optional<std::string> text) {
                             // Only the first reply counts, since it gives up the dialog's
                             // reference. The flag is shared so that copies of this callback see
                             // the same one.
                             if (*answered) return;
                             *answered = true;
                             if (kind == ScriptDialogKind::confirm) webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
                             // For a prompt, confirmed is not looked at: leaving out the text is
                             // what makes the page see a cancelled prompt.
                             if (kind == ScriptDialogKind::prompt && text) {
                               webkit_script_dialog_prompt_set_text(dialog, text->c_str());
                             }
                             webkit_script_dialog_close(dialog);
                             webkit_script_dialog_unref(dialog);
                           });
    return TRUE;
  }

  std::string mainFrameUrl() {
    // WebKit gives null until something has been loaded; callers see an empty string.
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }

  // Asks the hooks about a navigation in two steps. The action step comes before the request, when
  // the target frame is not yet filled in; a navigation let through is noted in
  // pendingFrameCheck_. The response step finds the note by URL, adds whether it is the main
  // frame's document, and asks again. TRUE means the decision was made here; FALSE leaves WebKit's
  // default, which is to go on.
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    auto* s = static_cast<GtkWebShell*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
      auto it = s->pendingFrameCheck_.find(uri);
      if (it == s->pendingFrameCheck_.end()) return FALSE;
      // Copied before the erase destroys the entry. Each note serves one response.
      NavigationInfo info = it->second;
      s->pendingFrameCheck_.erase(it);
      info.targetIsMain = webkit_response_policy_decision_is_main_frame_main_resource(r) != FALSE;
      // Read afresh, as the main frame may have moved on since the action step.
      info.mainFrameUrl = s->mainFrameUrl();
      if (s->hooks_.navigationResponse && s->hooks_.navigationResponse(info) == NavigationVerdict::cancel) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    NavigationInfo info = s->infoOf(webkit_navigation_policy_decision_get_navigation_action(nav));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Refused before the hook runs, so no new window comes of it whatever the hook does.
      webkit_policy_decision_ignore(decision);
      if (s->hooks_.popup) s->hooks_.popup(info);
      (void)view;
      return TRUE;
    }
    // Without this hook nothing is noted either, so navigationResponse is not asked about the
    // navigation.
    if (!s->hooks_.navigationAction) return FALSE;
    NavigationVerdict v = s->hooks_.navigationAction(info);
    if (v == NavigationVerdict::cancel) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // One URL holds one note, the latest. An empty URL could not be matched to a response and is
    // not stored.
    if (!info.url.empty()) s->pendingFrameCheck_[info.url] = info;
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  NavigationInfo infoOf(WebKitNavigationAction* action) {
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    NavigationInfo info;
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    info.url = uri ? uri : "";
    // Spelled out so that the hook's numbers do not hang on WebKit's enum. Types not listed, such
    // as a navigation started by script, become -1.
    switch (webkit_navigation_action_get_navigation_type(action)) {
      case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: info.type = 0; break;
      case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: info.type = 1; break;
      case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: info.type = 2; break;
      case WEBKIT_NAVIGATION_TYPE_RELOAD: info.type = 3; break;
      case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: info.type = 4; break;
      default: info.type = -1; break;
    }
    info.mainFrameUrl = mainFrameUrl();
    return info;
  }

  // Takes messages sent from the web process and passes two known names to the scriptMessage hook.
  // FALSE leaves other names unhandled. A known name with missing or mistyped parameters is
  // consumed without reaching the hook.
  static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    auto* s = static_cast<GtkWebShell*>(self);
    std::string handler = webkit_user_message_get_name(message);
    if (handler != "cordovaBridge" && handler != "roskaLegacyStore") return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    // The type must be checked before unpacking, because g_variant_get requires the format to
    // match: a boolean and two strings.
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bss)"))) return TRUE;
    gboolean main = FALSE;
    const char* url = nullptr;
    const char* json = nullptr;
    // The & borrows the strings from params, so nothing is freed here, and url and json last no
    // longer than the message. The flag is a gboolean because "b" writes one, which is wider than
    // a bool.
    g_variant_get(params, "(b&s&s)", &main, &url, &json);
    if (s->hooks_.scriptMessage) s->hooks_.scriptMessage(handler, main != FALSE, url, json);
    return TRUE;
  }

  WebShellOptions options_;
  Hooks hooks_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  // The page's size, not the window's: the bar's height is added when needed. These are the record
  // frame answers from; the size is not read back from GTK.
  int width_ = 0, pageHeight_ = 0;
  GtkWidget* menuBar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  std::function<void(MenuAction)> onMenuAction_;
  GdkScreen* screen_ = nullptr;
  GdkDisplay* display_ = nullptr;
  // Navigations let through until their response tells the frame.
  std::map<std::string, NavigationInfo> pendingFrameCheck_;
};

}  // namespace

// Runs fn once from the main loop, not inside this call, even on the main thread; other threads
// may call it too. The default priority puts it ahead of redraws, which GLib's usual idle priority
// would not.
void PostMain(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new std::function<void()>(std::move(fn)), nullptr);
}

void PostMainAfter(int ms, std::function<void()> fn) {
  // A negative delay counts as 0; cast to guint, -1 would become a wait of about 49 days.
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms < 0 ? 0 : ms), runOnce,
                     new std::function<void()>(std::move(fn)), nullptr);
}

// GTK removes the options it knows from argc and argv, and ends the process if it cannot open a
// display. This has to come before any shell is built.
void InitMainLoop(int* argc, char*** argv) { gtk_init(argc, argv); }
void RunMainLoop() { gtk_main(); }
void QuitMainLoop() { gtk_main_quit(); }

std::unique_ptr<WebShell> WebShell::Create(WebShellOptions options) {
  return std::make_unique<GtkWebShell>(std::move(options));
}

}  // namespace desktop
