// Hands a URL to the user's default application for it ("xdg-open URL"),
// without a shell: the URL is one argument and cannot become an option or
// a command.
#pragma once

#include <string>

namespace desktop {

// Starts `opener` (default "xdg-open") with the URL and does not wait for
// it; false when it cannot be started or the URL is not absolute.
bool OpenUrl(const std::string& url, const std::string& opener = "xdg-open");

}  // namespace desktop
