// The app's main menu as the window system shows it: top menus with items,
// each item an action and a key equivalent (Ctrl with the key; an upper-case
// key adds Shift).  The app builds the model (titles already localised);
// the window's backing turns it into a menu bar with accelerators.
//
//   desktop::MainMenu menu = {{"Edit", {{"Copy", desktop::MenuAction::copy, "c"}}}};
//   shell->installMainMenu(menu, [](desktop::MenuAction a) { ... });
//
// Plain data; no thread rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace desktop {

enum class MenuAction { hide, terminate, undo, redo, cut, copy, paste, selectAll, performClose, toggleLaunchAtLogin };

// An editing command that the focused web view carries out itself.
inline bool IsEditingAction(MenuAction a) {
  switch (a) {
    case MenuAction::undo:
    case MenuAction::redo:
    case MenuAction::cut:
    case MenuAction::copy:
    case MenuAction::paste:
    case MenuAction::selectAll: return true;
    default: return false;
  }
}

struct MainMenuItem {
  std::string title;                 // empty: a separator
  std::optional<MenuAction> action;  // none for a separator
  std::string key;                   // "q"; "Z" means Shift+Z
  bool checkable = false;            // shown with a check box
  bool checked = false;
  bool operator==(const MainMenuItem&) const = default;
};

struct MainMenuSection {
  std::string title;
  std::vector<MainMenuItem> items;
  bool operator==(const MainMenuSection&) const = default;
};

using MainMenu = std::vector<MainMenuSection>;

}  // namespace desktop
