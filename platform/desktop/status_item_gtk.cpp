// The status item as a StatusNotifierItem (libayatana-appindicator): the
// tray of GNOME (with its AppIndicator extension), KDE, XFCE and the
// Wayland desktops, which show it over D-Bus.  Where no tray host runs the
// library falls back to an X11 tray icon; a desktop with neither shows
// nothing, and every item of the menu is in the window's menu too.
//
// A StatusNotifierItem has no click of its own: a click opens the menu,
// whose first item opens the window.  The menu is built from the provider
// when it is set and again at each menuChanged(); the icon's off state is
// its own image ("StatusBarOff"), the alpha is not drawn.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/desktop/status_item_gtk.h"

namespace desktop {

namespace {

// The id the desktop knows the item by (its object path ends with it).
constexpr const char* kIndicatorId = "zephlin";

class IndicatorStatusItem : public StatusItem {
 public:
  explicit IndicatorStatusItem(const std::string& iconFolder) {
    indicator_ = app_indicator_new_with_path(kIndicatorId, "StatusBarOff", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             iconFolder.c_str());
    app_indicator_set_title(indicator_, "Zephlin");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorStatusItem() override {
    remove();
    if (menu_) g_object_unref(menu_);
  }

  void setImage(const std::string& image, double alpha) override {
    if (!indicator_) return;
    app_indicator_set_icon_full(indicator_, image.c_str(), alpha >= 1.0 ? "Zephlin: connected" : "Zephlin");
  }
  void setToolTip(const std::string& text) override {
    if (indicator_) app_indicator_set_title(indicator_, text.c_str());
  }
  // Clicks open the menu; "Open Zephlin" is its first item.
  void onClick(std::function<void()>) override {}
  void menuProvider(std::function<std::vector<MenuItem>()> fn) override {
    provider_ = std::move(fn);
    menuChanged();
  }
  void menuChanged() override {
    if (!indicator_ || !provider_) return;
    auto items = std::make_shared<std::vector<MenuItem>>(provider_());
    GtkWidget* menu = gtk_menu_new();
    for (auto& item : *items) {
      GtkWidget* w;
      if (item.title.empty()) {
        w = gtk_separator_menu_item_new();
      } else if (item.checkable) {
        w = gtk_check_menu_item_new_with_label(item.title.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      } else {
        w = gtk_menu_item_new_with_label(item.title.c_str());
      }
      if (item.action) {
        // The action runs after the menu's own handling, and may rebuild it.
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                           auto* f = static_cast<std::function<void()>*>(fn);
                           g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
                             (*static_cast<std::function<void()>*>(data))();
                             return G_SOURCE_REMOVE;
                           }, new std::function<void()>(*f), +[](gpointer data) {
                             delete static_cast<std::function<void()>*>(data);
                           });
                         }),
                         &item.action);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    // The items live as long as their menu.
    g_object_set_data_full(G_OBJECT(menu), "zephlin-items", new std::shared_ptr<std::vector<MenuItem>>(items),
                           +[](gpointer p) { delete static_cast<std::shared_ptr<std::vector<MenuItem>>*>(p); });
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
  }
  void remove() override {
    if (!indicator_) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

 private:
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<std::vector<MenuItem>()> provider_;
};

}  // namespace

std::shared_ptr<StatusItem> MakeGtkStatusItem(const std::string& iconFolder) {
  return std::make_shared<IndicatorStatusItem>(iconFolder);
}

}  // namespace desktop
