// The settings opener of the desktop (platform/workspace).
#pragma once

#include "app/settings/plugin_settings.h"
#include "platform/workspace/settings_urls.h"

namespace appsettings {

class WorkspaceSettingsOpener final : public SettingsOpener {
 public:
  bool openURL(const std::string& url) override { return workspace::OpenSettingsURL(url); }
};

}  // namespace appsettings
