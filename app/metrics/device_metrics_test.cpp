/*
 * Checks the metrics from their sources to the page. Facts are read from temporary folders laid
 * out like the system's files, or filled in by hand, then turned into metric fields, and the
 * generated scripts are finally run in node. The network value is followed separately: hashed from
 * fake route and neighbour tables, validated when loaded from the defaults, and replaced when a
 * fresh one differs. Each test makes its own folders and defaults file, so none depends on another
 * having run.
 */
#include "app/metrics/device_metrics.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/common/digest.h"
#include "platform/netext/defaults.h"
#include "tests/support/support.h"
#include "tests/support/text.h"

namespace appmetrics {
namespace {

namespace fs = std::filesystem;

void writeUnder(const testsupport::TempDir& d, const std::string& rel, const std::string& content) {
  // The parents are created first so that a nested path such as proc/net/route can be written into
  // an empty folder.
  fs::create_directories(fs::path(d.File(rel)).parent_path());
  d.Write(rel, content);
}

TEST(DeviceMetrics, MachineFactsFromLinuxSources) {
  testsupport::TempDir root;
  // Mixed case and a trailing line break: the id is expected back in lower case and trimmed.
  writeUnder(root, "etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
  writeUnder(root, "etc/os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\n");
  writeUnder(root, "sys/class/dmi/id/sys_vendor", "QEMU\n");
  writeUnder(root, "sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  MachineFacts f = readMachineFacts(root.path(), root.path());
  EXPECT_EQ(f.machineId, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f.model, "QEMU Standard PC (Q35 + ICH9, 2009)");
  // The parts are read as numbers, so "04" becomes 4, and the absent patch part becomes 0.
  EXPECT_EQ(f.osVersion, "22.4.0");  // numbers, as major.minor.patch
  EXPECT_FALSE(f.machine.empty());
  EXPECT_GT(f.processors, 0);
  EXPECT_GT(f.memoryBytes, 0u);

  // A second root with almost nothing in it shows the fallbacks: a malformed id and an absent
  // model read as empty, and the version comes from usr/lib because etc has no os-release.
  testsupport::TempDir empty;
  writeUnder(empty, "etc/machine-id", "not-an-id\n");
  writeUnder(empty, "usr/lib/os-release", "VERSION_ID=12\n");
  // The home folder does not exist, so it has no birth time to report.
  MachineFacts g = readMachineFacts(empty.path(), empty.path() + "/missing-home");
  EXPECT_EQ(g.machineId, "");
  EXPECT_EQ(g.model, "");
  EXPECT_EQ(g.osVersion, "12.0.0");
  EXPECT_FALSE(g.homeCreated.has_value());
}

TEST(DeviceMetrics, DeviceIdIsKeyedPerAppAndHidesTheMachineId) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  std::string a = deviceIdFor(id, "com.zephlin.macos.native.client");
  std::string b = deviceIdFor(id, "com.zephlin.other");
  ASSERT_EQ(a.size(), 16u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_NE(a, b);
  // The same inputs must give the same id again, since it has to stay stable for an app.
  EXPECT_EQ(a, deviceIdFor(id, "com.zephlin.macos.native.client"));
  EXPECT_EQ(id.find(a), std::string::npos);
  // Rules out a plain hash of the machine id, which would be the same for every app.
  EXPECT_NE(a, appcommon::hexLower(appcommon::sha256(id)).substr(0, 16));
  EXPECT_NE(a, deviceIdFor("fedcba9876543210fedcba9876543210", "com.zephlin.macos.native.client"));
  EXPECT_EQ(deviceIdFor("", "com.zephlin.macos.native.client"), "");
}

TEST(DeviceMetrics, VersionMarkerOnlyOnVirtualMachines) {
  struct Case { std::string model, version, rev; };
  // The VirtualBox row matches through "virtual" and the QEMU row through its lower-cased vendor
  // name. The QEMU row also has no version, so it gets the default one; the last two rows have a
  // version but must still report none.
  for (const auto& c : std::vector<Case>{{"VMware, Inc. VMware Virtual Platform", "2.0.1", "2.0.1"},
                                         {"QEMU Standard PC (Q35 + ICH9, 2009)", "", kDefaultAppVersion},
                                         {"innotek GmbH VirtualBox", "3.1", "3.1"},
                                         {"Parallels Software International Inc. Parallels Virtual Platform", "3", "3"},
                                         {"Dell Inc. XPS 13 9310", "2.0.1", ""},
                                         {"", "2.0.1", ""}}) {
    MachineFacts f;
    f.model = c.model;
    EXPECT_EQ(collectDeviceMetrics(f, {.appId = "a", .appVersion = c.version}, "").rev, c.rev) << c.model;
  }
}

TEST(DeviceMetrics, CollectedFieldsAndPackedSystem) {
  MachineFacts f;
  f.machineId = "0123456789abcdef0123456789abcdef";
  f.model = "LENOVO 20XW";
  f.osVersion = "12.0.0";
  f.machine = "x86_64";
  f.processors = 8;
  // The odd 12345 bytes check that memory is rounded down to whole MiB: the packed text says
  // 16384.
  f.memoryBytes = (16ull << 30) + 12345;
  f.homeCreated = 1700000000;
  f.proxyEnabled = true;
  DeviceMetrics m = collectDeviceMetrics(f, {.appId = "app", .appVersion = ""}, "a1b2c3d4e5f6");
  EXPECT_EQ(m.did, deviceIdFor(f.machineId, "app"));
  EXPECT_EQ(m.it, "1700000000");
  EXPECT_EQ(m.env, "a1b2c3d4e5f6");
  EXPECT_EQ(m.chk, "1");
  EXPECT_EQ(m.rev, "");
  // "LENOVO 20XW|12.0.0|x86_64|8|16384" in URL-safe Base64 without padding.
  EXPECT_EQ(m.sys, appcommon::base64UrlNoPad("LENOVO 20XW|12.0.0|x86_64|8|16384"));
  // The literal pins the encoding itself, which the line above cannot do because it uses the same
  // helper as the code. The text has 33 bytes, a multiple of three, so it fills exactly 44
  // characters.
  EXPECT_EQ(m.sys, "TEVOT1ZPIDIwWFd8MTIuMC4wfHg4Nl82NHw4fDE2Mzg0");
  // The same facts without a proxy or a birth time: both fields must turn empty rather than "0".
  f.proxyEnabled = false;
  f.homeCreated.reset();
  m = collectDeviceMetrics(f, {.appId = "app", .appVersion = ""}, "");
  EXPECT_EQ(m.chk, "");
  EXPECT_EQ(m.it, "");
}

TEST(DeviceMetrics, ProxyFromTheEnvironment) {
  testsupport::TempDir root;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // All six names are cleared first, or a proxy set on the test machine would make the check
    // below fail and hide which name was detected.
    testsupport::ScopedEnv a("http_proxy", nullptr), b("HTTP_PROXY", nullptr), c("https_proxy", nullptr),
        d("HTTPS_PROXY", nullptr), e("all_proxy", nullptr), g("ALL_PROXY", nullptr);
    EXPECT_FALSE(readMachineFacts(root.path(), root.path()).proxyEnabled);
    // Only one of the names is set in each round, so each spelling has to be recognised by itself.
    testsupport::ScopedEnv set(name, "http://127.0.0.1:3128");
    EXPECT_TRUE(readMachineFacts(root.path(), root.path()).proxyEnabled) << name;
  }
}

TEST(DeviceMetrics, StoredNetworkEnvIsCheckedBeforeUse) {
  testsupport::TempDir d;
  netext::UserDefaults defaults(d.File("defaults.json"));
  // The stored value is JSON, not a string, so that a number such as 12 can be put under the key;
  // it must read as "" like other invalid values.
  struct Case { nlohmann::json stored; std::string used; };
  for (const auto& c : std::vector<Case>{{"a1b2c3d4e5f6", "a1b2c3d4e5f6"},
                                         {"a1b2c3d4e5f60", ""},      // 13 digits
                                         {"A1B2C3D4E5F6", ""},       // upper case
                                         {"a1b2", "a1b2"},
                                         {"'-alert(1)-'", ""},
                                         {12, ""},
                                         {"", ""}}) {
    // Set and Remove yield something that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(defaults.Set(kNetworkEnvKey, c.stored));
    EXPECT_EQ(storedNetworkEnv(defaults), c.used) << c.stored.dump();
  }
  ASSERT_FALSE(defaults.Remove(kNetworkEnvKey));
  EXPECT_EQ(storedNetworkEnv(defaults), "");
}

TEST(DeviceMetrics, NetworkEnvFromTheRouteAndNeighbourTables) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string onlink = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const std::string dflt = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const std::string arpHeader = "IP address       HW type     Flags       HW address            Mask     Device\n";
  struct Case {
    const char* name;
    // For route and arp, nullopt means the file is not created at all. For want it means a source
    // could not be read, which differs from "", where the tables were read but gave no usable
    // address.
    std::optional<std::string> route, arp, want;
  };
  const std::string hw = "AA:bb:cc:dd:ee:0f";
  // The hash is taken over the lower-case form while the table holds "AA", so the resolved case
  // passes only if the address is lower-cased before hashing.
  const std::string wantHash = appcommon::hexLower(appcommon::sha256("aa:bb:cc:dd:ee:0f")).substr(0, 12);
  for (const auto& c : std::vector<Case>{
           {"resolved", header + onlink + dflt, arpHeader + "192.168.1.1      0x1         0x2         " + hw + "     *        eth0\n", wantHash},
           {"incomplete", header + dflt, arpHeader + "192.168.1.1      0x1         0x0         00:00:00:00:00:00     *        eth0\n", ""},
           {"no neighbour entry", header + dflt, arpHeader, ""},
           {"no default route", header + onlink, arpHeader, ""},
           {"route table unreadable", std::nullopt, arpHeader, std::nullopt},
           {"neighbour table unreadable", header + dflt, std::nullopt, std::nullopt}}) {
    // A new folder for each case, so that a table left by the previous one cannot stand in for a
    // file this case leaves out.
    testsupport::TempDir root;
    if (c.route) writeUnder(root, "proc/net/route", *c.route);
    if (c.arp) writeUnder(root, "proc/net/arp", *c.arp);
    ProcNetworkEnvSource src(root.path());
    EXPECT_EQ(networkEnvHash(src), c.want) << c.name;
  }
  EXPECT_EQ(wantHash.size(), 12u);
}

TEST(DeviceMetrics, FreshNetworkEnvReplacesTheStoredOne) {
  testsupport::TempDir d;
  netext::UserDefaults defaults(d.File("defaults.json"));
  ASSERT_FALSE(defaults.Set(kNetworkEnvKey, "a1b2c3d4e5f6"));
  DeviceMetrics m;
  // Loaded through the validating reader, as at start-up, so the first comparison below is against
  // the value in use.
  m.env = storedNetworkEnv(defaults);
  // The same network again: nothing to store or push.
  EXPECT_FALSE(applyFreshNetworkEnv(defaults, m, std::string("a1b2c3d4e5f6")));
  // An unresolved gateway: the stored value becomes empty.
  EXPECT_TRUE(applyFreshNetworkEnv(defaults, m, std::nullopt));
  EXPECT_EQ(m.env, "");
  // The key is kept with an empty string rather than removed.
  EXPECT_EQ(defaults.GetString(kNetworkEnvKey), "");
  EXPECT_TRUE(applyFreshNetworkEnv(defaults, m, std::string("0123456789ab")));
  // Read back through the validator, which shows that a fresh 12-digit value survives the check
  // made on the next load.
  EXPECT_EQ(storedNetworkEnv(defaults), "0123456789ab");
}

// Runs the scripts in node with `window` as the global object.
TEST(DeviceMetrics, ScriptsSetThePageObjectAndGetters) {
  std::string node = testsupport::FindBinary("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed: the page scripts cannot be run";
  // The rev value is it's followed by one backslash, so it breaks the script unless both the quote
  // and the backslash are escaped.
  DeviceMetrics m{.did = "0123456789abcdef", .rev = "it's\\", .it = "17", .env = "a1", .chk = "1", .sys = "c3lz"};
  testsupport::TempDir d;
  // Node has no window, so the first line supplies one. The script reads env before and after the
  // update, then sets did to a number and deletes sys to reach the getters' '' fallback. Last, it
  // deletes the whole object and runs the update again, which must neither throw nor create a new
  // object.
  d.Write("page.js", "var window = globalThis;\n" + metricsScript(m) + "\n" +
                         "var before = window.getClientEnv();\n" + envUpdateScript("b2") + "\n" +
                         "console.log(JSON.stringify([window.getClientDid(), window.getClientRev(), window.getClientIt(),"
                         " window.getClientBc(), before, window.getClientEnv(), window.getClientChk(),"
                         " window.getClientSys(), Object.keys(window.__roskaNativeMetrics)]));\n"
                         "window.__roskaNativeMetrics.did = 5; delete window.__roskaNativeMetrics.sys;\n"
                         "console.log(JSON.stringify([window.getClientDid(), window.getClientSys()]));\n"
                         "delete window.__roskaNativeMetrics;\n" + envUpdateScript("c3") +
                         "\nconsole.log(JSON.stringify([window.getClientEnv(), typeof window.__roskaNativeMetrics]));\n");
  auto r = testsupport::Run(node + " " + d.File("page.js"));
  ASSERT_TRUE(r.ok()) << r.output;
  // One output line for each console.log: the seven values with env read twice plus the key order,
  // then the two damaged fields, then the state after the object is gone.
  EXPECT_EQ(r.output,
            "[\"0123456789abcdef\",\"it's\\\\\",\"17\",\"\",\"a1\",\"b2\",\"1\",\"c3lz\","
            "[\"did\",\"rev\",\"it\",\"bc\",\"env\",\"chk\",\"sys\"]]\n"
            "[\"\",\"\"]\n"
            "[\"\",\"undefined\"]\n");
}

}  // namespace
}  // namespace appmetrics
