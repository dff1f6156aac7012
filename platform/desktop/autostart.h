// Launch at login on a Linux desktop: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<name>.desktop (default ~/.config/autostart),
// that starts the app when the user's session begins.
//
//   desktop::AutostartEntry login("zephlin", "/usr/bin/Zephlin", "Zephlin");
//   login.enabled();           // the entry exists and is not hidden
//   login.registerItem();      // writes it (0644, atomically)
//   login.unregisterItem();    // removes it
//
// Thread-safety: one entry object per thread.
#pragma once

#include <string>

#include "platform/base/errors.h"

namespace desktop {

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual bool enabled() = 0;
  virtual base::Error registerItem() = 0;
  virtual base::Error unregisterItem() = 0;
};

class AutostartEntry : public LoginItemService {
 public:
  // `folder` empty: the user's autostart folder.
  AutostartEntry(std::string name, std::string executable, std::string displayName, std::string folder = "");
  bool enabled() override;
  base::Error registerItem() override;
  base::Error unregisterItem() override;
  const std::string& path() const { return path_; }
  // The entry's text.
  std::string contents() const;

 private:
  std::string executable_, displayName_, path_;
};

// The user's autostart folder.
std::string UserAutostartFolder();

}  // namespace desktop
