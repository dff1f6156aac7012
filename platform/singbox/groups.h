// The group outbounds: "selector" (a chosen member) and "urltest" (the
// member with the lowest tested delay, kept while within tolerance).
#pragma once

#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/singbox/instance.h"

namespace singbox {

std::shared_ptr<Selector> NewSelector(std::string tag, const SelectorOutbound& o, std::weak_ptr<OutboundManager> mgr);
std::shared_ptr<URLTestGroup> NewURLTestGroup(std::string tag, const URLTestOutbound& o,
                                              std::weak_ptr<OutboundManager> mgr, std::shared_ptr<HistoryStore> history,
                                              MemberTester tester);
// Tests the group at once, then as it falls due (every interval while in
// use, on the first touch after a rest, on a nudge), until ctx ends.
void StartURLTestLoop(const std::shared_ptr<URLTestGroup>& g, const base::Context& ctx);

// The URL a group without its own "url" tests its members against (a
// setting; a public connectivity check by default).
void SetDefaultURLTestURL(std::string url);
std::string DefaultURLTestURL();

// The default member test: an HTTP GET of an "http://" URL through the
// member; the delay until the status line.
base::Result<uint16_t> HTTPMemberTest(const base::Context& ctx, Outbound& member, const std::string& url);

// A duration text such as "3m", "30s", "1h30m", "250ms", "-1.5h"; an error
// when unreadable or longer than a signed 64-bit count of nanoseconds (the
// text is not quoted: the errors name keys, never values).
base::Result<std::chrono::nanoseconds> ReadDurationText(std::string_view s);
// The same; nullopt when unreadable or out of range.
std::optional<std::chrono::nanoseconds> ParseDurationText(std::string_view s);

}  // namespace singbox
