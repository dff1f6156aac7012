// Builds an outbound's stream settings from its "streamSettings" JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include "platform/engine/registry.h"
#include "platform/engine/stream.h"

namespace engine {

// `stream` may be null (plain TCP, no security).
base::Result<StreamSettingsPtr> BuildStreamSettings(const BuildScope& scope, const nlohmann::json* stream,
                                                    std::shared_ptr<const SystemDialer> sys);

}  // namespace engine
