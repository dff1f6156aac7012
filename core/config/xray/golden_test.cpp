// The golden pool: one realistic multi-leg "xray" node goes through the
// normaliser and the plan builder; the normalised JSON, the notes, the plan
// and its pool hash must come out byte for byte as committed.
//
// To rewrite the golden files after an intended change:
//   ZEPHLIN_UPDATE_GOLDEN=1 ./zxraycfg_test --gtest_filter='XrayGolden.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/legs/engine_ops.h"
#include "core/config/legs/plan.h"
#include "core/config/legs/pool.h"
#include "core/config/xray/pipeline.h"
#include "core/configyaml/yaml.h"

namespace config {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void CheckGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(XRAY_TESTDATA) + "/golden/" + name;
  if (std::getenv("ZEPHLIN_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(ReadFile(path), got) << "golden file " << name;
}

std::string PlanText(const xrayLegPlan& p) {
  std::string out = fmt::format("engine {}\ndefault {}\nfirstHop {}\npoolHash {:016x}\n", p.engine, p.defaultTag,
                                p.firstHopAddr, p.poolHash);
  out += fmt::format("meta select={} probe={} udp={} tolerance={} required={}\n", p.meta.Select, p.meta.Probe,
                     p.meta.UDP, p.meta.ToleranceMs, goList(p.meta.Required));
  for (const auto& l : p.legs) {
    out += fmt::format(
        "leg {} kind={} class={} addr={} fate={} id={} shared={} muxTCP={} udp={} required={} broken={} why={} "
        "cost={} order={} awg={} rank={} udp443Refused={}\n",
        l->tag, l->kind, l->klass, l->addr, l->fate, l->id, l->carrierShared, l->muxTCP, l->udp, l->required,
        l->broken, goQuote(l->brokenWhy), goFloat(l->cost), l->order, l->awg != nullptr, l->rank, l->udp443Refused);
  }
  for (const auto& b : p.balancers) {
    out += fmt::format("balancer {} tcp={} udp={} members={}\n", b.tag, b.tcp, b.udp, goList(b.members));
  }
  return out;
}

// Runs one golden node through the normaliser and the plan builder and
// compares <name>.normalized.json, .notes.txt, .engine.json and .plan.txt.
std::string RunGolden(const std::string& name) {
  auto node = configyaml::ParseConfigYAML(ReadFile(std::string(XRAY_TESTDATA) + "/golden/" + name + ".yaml"));
  EXPECT_TRUE(node.ok()) << node.error().Text();
  if (!node.ok()) return "";
  auto norm = xrayPipelineJSON(*node);
  EXPECT_FALSE(norm.err) << norm.err.Text();
  CheckGolden(name + ".normalized.json", norm.json + "\n");
  std::string notes;
  for (const auto& n : norm.notes) notes += n + "\n";

  const bool engine = xrayEngineWanted(norm.json, "");
  auto built = xrayBuildPlanNotes(norm.json, engine, {});
  EXPECT_FALSE(built.err) << built.err.Text();
  notes += "--- plan\n";
  for (const auto& n : built.notes) notes += n + "\n";
  CheckGolden(name + ".notes.txt", notes);
  CheckGolden(name + ".engine.json", built.json + "\n");
  CheckGolden(name + ".plan.txt", PlanText(built.plan) + xrayLegsPoolLine(&built.plan, {}) + "\n");
  return notes;
}

TEST(XrayGolden, MultiLegPool) {
  resetXrayEngineOps();
  std::string notes = RunGolden("multileg");

  // Secrets of the served outbounds never reach a note.
  for (const char* secret : {"correct-horse-battery", "ss-secret", "6b0e2c1e", "AAAAAAAAAAAA"}) {
    EXPECT_EQ(notes.find(secret), std::string::npos) << secret;
  }
}

// The engine's own balancers choose; the engine refuses one leg (an engine
// of the test's own that refuses identifiers that are not UUIDs).
TEST(XrayGolden, EngineChoosesPool) {
  resetXrayEngineOps();
  xrayEngineOps ops;
  ops.buildOutbound = [](const ConfigNode& ob) -> base::Error {
    if (xrayText(ob, "tag") == "px-broken") return base::NewError("vmess: invalid user id: not-an-id");
    return {};
  };
  setXrayEngineOps(ops);
  std::string notes = RunGolden("engine-choice");
  EXPECT_EQ(notes.find("not-an-id"), std::string::npos);
  resetXrayEngineOps();
}

}  // namespace
}  // namespace config
