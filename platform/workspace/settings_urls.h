// The system settings panes that the app opens by URL, mapped to the
// programs that show the nearest pane on a Linux desktop.  URLs without a
// counterpart here do not open.
//
//   workspace::OpenSettingsURL("x-apple.systempreferences:com.apple.Network-Settings.extension");
//
// Thread-safety: any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace workspace {

// The program and arguments for `url`, or nullopt when no pane here
// matches it.
std::optional<std::vector<std::string>> SettingsCommandFor(const std::string& url);

// Starts the program for `url` (found on PATH, no shell) without waiting
// for it; true when it started.
bool OpenSettingsURL(const std::string& url);

}  // namespace workspace
