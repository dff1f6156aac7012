// The status item as a GTK status icon (the tray of X11 desktops).  A
// desktop without a tray shows nothing; the app then lives in its window,
// which closing only hides: starting Zephlin again shows it.
#include <gtk/gtk.h>

#include "platform/desktop/status_item_gtk.h"

namespace desktop {

namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class GtkStatusItem : public StatusItem {
 public:
  explicit GtkStatusItem(std::string iconFolder) : iconFolder_(std::move(iconFolder)) {
    icon_ = gtk_status_icon_new();
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       auto* s = static_cast<GtkStatusItem*>(self);
                       if (s->click_) s->click_();
                     }),
                     this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                       static_cast<GtkStatusItem*>(self)->popUp(icon, button, time);
                     }),
                     this);
  }
  ~GtkStatusItem() override { remove(); }

  void setImage(const std::string& image, double alpha) override {
    if (!icon_) return;
    std::string path = iconFolder_ + "/" + image + ".svg";
    GdkPixbuf* pix = gdk_pixbuf_new_from_file_at_size(path.c_str(), 18, 18, nullptr);
    if (!pix) {
      gtk_status_icon_set_from_icon_name(icon_, alpha >= 1.0 ? "network-vpn" : "network-vpn-disconnected");
      return;
    }
    if (alpha < 1.0) {
      GdkPixbuf* faded = gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
      int n = gdk_pixbuf_get_n_channels(faded), stride = gdk_pixbuf_get_rowstride(faded);
      guchar* px = gdk_pixbuf_get_pixels(faded);
      for (int y = 0; y < gdk_pixbuf_get_height(faded); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(faded); ++x) {
          guchar& a = px[y * stride + x * n + 3];
          a = static_cast<guchar>(a * alpha);
        }
      }
      g_object_unref(pix);
      pix = faded;
    }
    gtk_status_icon_set_from_pixbuf(icon_, pix);
    g_object_unref(pix);
  }
  void setToolTip(const std::string& text) override {
    if (icon_) gtk_status_icon_set_tooltip_text(icon_, text.c_str());
  }
  void onClick(std::function<void()> fn) override { click_ = std::move(fn); }
  void menuProvider(std::function<std::vector<MenuItem>()> fn) override { menu_ = std::move(fn); }
  void remove() override {
    if (!icon_) return;
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    icon_ = nullptr;
  }

 private:
  void popUp(GtkStatusIcon* icon, guint button, guint time) {
    if (!menu_) return;
    items_ = menu_();
    GtkWidget* menu = gtk_menu_new();
    for (auto& item : items_) {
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
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                           (*static_cast<std::function<void()>*>(fn))();
                         }),
                         &item.action);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       g_idle_add(+[](gpointer w) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(w));
                         return G_SOURCE_REMOVE;
                       }, m);
                     }),
                     nullptr);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  }

  std::string iconFolder_;
  GtkStatusIcon* icon_ = nullptr;
  std::function<void()> click_;
  std::function<std::vector<MenuItem>()> menu_;
  std::vector<MenuItem> items_;  // the open menu's items
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::shared_ptr<StatusItem> MakeGtkStatusItem(const std::string& iconFolder) {
  return std::make_shared<GtkStatusItem>(iconFolder);
}

}  // namespace desktop
