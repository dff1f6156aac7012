// The app's status item in the desktop's tray: an icon with a tool tip, a
// left click where the tray has one, and a menu built from the provider
// (again at each pop-up, or at menuChanged() where the tray keeps a copy).
// Backings: a headless double (tests, and desktops without a tray) and a
// StatusNotifierItem (status_item_gtk.cpp).
//
//   auto item = desktop::MakeGtkStatusItem(iconFolder);   // or HeadlessStatusItem
//   item->setToolTip("Zephlin");
//   item->setImage("StatusBarOff", 0.5);
//   item->onClick([] { showWindow(); });
//   item->menuProvider([] { return std::vector<desktop::MenuItem>{...}; });
//
// Thread-safety: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

struct MenuItem {
  std::string title;  // empty: a separator
  bool checked = false;
  bool checkable = false;
  std::function<void()> action;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // `image` names an icon of the app's resources ("StatusBarOn"); `alpha`
  // 1.0 or 0.5.
  virtual void setImage(const std::string& image, double alpha) = 0;
  virtual void setToolTip(const std::string& text) = 0;
  virtual void onClick(std::function<void()> fn) = 0;
  virtual void menuProvider(std::function<std::vector<MenuItem>()> fn) = 0;
  // What the menu shows has changed (a check mark, the language).
  virtual void menuChanged() {}
  // Takes the item out of the tray for good.
  virtual void remove() = 0;
};

// Keeps what it was told; `click()` and `popUp()` act as the user would.
class HeadlessStatusItem : public StatusItem {
 public:
  void setImage(const std::string& image, double alpha) override {
    this->image = image;
    this->alpha = alpha;
  }
  void setToolTip(const std::string& text) override { toolTip = text; }
  void onClick(std::function<void()> fn) override { click_ = std::move(fn); }
  void menuProvider(std::function<std::vector<MenuItem>()> fn) override { menu_ = std::move(fn); }
  void remove() override { removed = true; }
  void menuChanged() override { ++menuChanges; }

  void click() {
    if (click_) click_();
  }
  std::vector<MenuItem> popUp() { return menu_ ? menu_() : std::vector<MenuItem>{}; }

  std::string image, toolTip;
  double alpha = 0;
  bool removed = false;
  int menuChanges = 0;

 private:
  std::function<void()> click_;
  std::function<std::vector<MenuItem>()> menu_;
};

}  // namespace desktop
