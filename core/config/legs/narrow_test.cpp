/*
 * Runs the narrowing on small configurations and checks both the returned notes and the subject
 * list left in the configuration.
 */
#include "core/config/legs/narrow.h"

#include <gtest/gtest.h>

#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;
using configyaml::testing::W;

// The second case leaves an empty list: the only kept tag is itself a prefix of the awg tag. The
// third keeps its scalar subject, showing that an unaffected value is not rewritten as a list.
TEST(LegsNarrow, Table) {
  struct Case {
    std::string name, cfg, subjects;
    std::vector<std::string> notes;
  } cases[] = {
      {"hysteria left out", R"([{"tag":"px-a","protocol":"vless"},{"tag":"px-b","protocol":"HYSTERIA"}])", R"(["px-"])",
       {}},
      {"awg reached through a kept tag",
       R"([{"tag":"px","protocol":"vless"},{"tag":"px2","protocol":" awg "}])", R"(["px"])",
       {"observatory: subject \"px\" would also select the awg outbound \"px2\" (the engine selects by tag prefix) — "
        "left out of the observatory the client adds"}},
      {"nothing excluded", R"([{"tag":"px-a","protocol":"vless"}])", R"("px")", {}},
  };
  // Entries pair with the cases by index, so both arrays must grow together and in the same order.
  std::string wants[] = {R"(["px-a"])", R"([])", R"("px")"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ConfigNode cfg = J(R"({"outbounds":)" + c.cfg + R"(,"observatory":{"subjectSelector":)" + c.subjects + "}}");
    EXPECT_EQ(xrayLegsNarrowInjectedObservatory(cfg), c.notes) << c.name;
    EXPECT_EQ(W(cfg["observatory"]["subjectSelector"]), wants[i]) << c.name;
  }
}

}  // namespace
}  // namespace config
