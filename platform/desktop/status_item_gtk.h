// The GTK backing of the status item: a tray icon whose images are
// "<name>.svg" in `iconFolder`.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop/status_item.h"

namespace desktop {

std::shared_ptr<StatusItem> MakeGtkStatusItem(const std::string& iconFolder);

}  // namespace desktop
