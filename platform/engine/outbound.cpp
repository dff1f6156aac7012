/*
 * Keeps handlers in two views under one lock: a map for lookup by tag and a vector that holds
 * insertion order. The front of the vector is the default, so AddHandler has to change both views
 * together.
 */
#include "platform/engine/outbound.h"

namespace engine {

OutboundHandlerPtr OutboundManager::GetHandler(const std::string& tag) const {
  std::shared_lock lk(mu_);
  auto it = byTag_.find(tag);
  return it == byTag_.end() ? nullptr : it->second;
}

OutboundHandlerPtr OutboundManager::GetDefaultHandler() const {
  std::shared_lock lk(mu_);
  return order_.empty() ? nullptr : order_.front();
}

void OutboundManager::AddHandler(OutboundHandlerPtr h) {
  std::unique_lock lk(mu_);
  auto it = byTag_.find(h->Tag());
  if (it != byTag_.end()) {
    // Replaces in place, so a handler that was the default passes that role to its successor.
    for (auto& o : order_) {
      if (o == it->second) o = h;
    }
    it->second = h;
    return;
  }
  byTag_[h->Tag()] = h;
  order_.push_back(std::move(h));
}

std::vector<std::string> OutboundManager::Tags() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& h : order_) out.push_back(h->Tag());
  return out;
}

std::vector<OutboundHandlerPtr> OutboundManager::Handlers() const {
  std::shared_lock lk(mu_);
  return order_;
}

void OutboundManager::CloseAll() {
  // Handlers() returns a copy, so Close runs without mu_ held and may call back into the manager.
  for (auto& h : Handlers()) h->Close();
}

}  // namespace engine
