// The references between outbounds: group members and detours.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "platform/singbox/options.h"

namespace singbox {

namespace {

struct sbEdge {
  std::string to;
  std::string path;  // where the reference is written
};

// The outbounds one outbound's dial goes on to.
std::vector<sbEdge> sbReferences(const OutboundOptions& o, size_t index) {
  std::vector<sbEdge> out;
  const std::vector<std::string>* members = nullptr;
  if (o.type == "selector") members = &o.As<SelectorOutbound>()->outbounds;
  if (o.type == "urltest") members = &o.As<URLTestOutbound>()->outbounds;
  if (members) {
    for (size_t k = 0; k < members->size(); ++k)
      out.push_back({(*members)[k], fmt::format("outbounds[{}].outbounds[{}]", index, k)});
  }
  if (!o.dial.detour.empty()) out.push_back({o.dial.detour, fmt::format("outbounds[{}].detour", index)});
  return out;
}

}  // namespace

base::Error CheckOutboundGraph(const Options& o) {
  std::map<std::string, size_t> indexOf;
  for (size_t i = 0; i < o.outbounds.size(); ++i) indexOf.emplace(o.outbounds[i].tag, i);
  std::vector<std::vector<sbEdge>> refs(o.outbounds.size());
  for (size_t i = 0; i < o.outbounds.size(); ++i) {
    refs[i] = sbReferences(o.outbounds[i], i);
    for (const auto& e : refs[i]) {
      if (!indexOf.count(e.to)) return base::Errorf("{}: no outbound tagged {:?}", e.path, e.to);
      if (e.to == o.outbounds[i].tag) {
        return base::Errorf("{}: {}", e.path,
                            o.outbounds[i].dial.detour == e.to && e.path.ends_with(".detour")
                                ? "an outbound cannot detour through itself"
                                : "a group cannot hold itself");
      }
    }
  }
  // Depth-first from each outbound in declared order, without recursion (a
  // served document may chain thousands): an edge back to an outbound on
  // the current path closes a cycle.
  enum class Mark { unseen, onPath, done };
  std::vector<Mark> mark(o.outbounds.size(), Mark::unseen);
  struct Frame {
    size_t node;
    size_t next = 0;  // the next of its references to follow
  };
  for (size_t root = 0; root < o.outbounds.size(); ++root) {
    if (mark[root] != Mark::unseen) continue;
    std::vector<Frame> stack{{root}};
    mark[root] = Mark::onPath;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == refs[f.node].size()) {
        mark[f.node] = Mark::done;
        stack.pop_back();
        continue;
      }
      const sbEdge& e = refs[f.node][f.next++];
      const size_t to = indexOf.at(e.to);
      if (mark[to] == Mark::done) continue;
      if (mark[to] == Mark::onPath) {
        std::string cycle;
        bool in = false;
        for (const auto& s : stack) {
          in = in || s.node == to;
          if (in) cycle += o.outbounds[s.node].tag + " -> ";
        }
        return base::Errorf("{}: groups and detours form a cycle: {}{}", e.path, cycle, e.to);
      }
      mark[to] = Mark::onPath;
      stack.push_back({to});
    }
  }
  return {};
}

}  // namespace singbox
