// zephlin-invoke: calls one method of the core's method channel and prints
// its answer, for looking at a tunnel's state folder from a shell.
//
//   zephlin-invoke --state-dir /path/to/state GetReconnectState
//   zephlin-invoke --state-dir /path/to/state GetLastRouteDecision
//   zephlin-invoke ParseTunnelConfig "ss://..."
//   zephlin-invoke --input-file config.yaml ParseTunnelConfig
//   zephlin-invoke --list
//
// The answer is printed as one JSON object, {"value": <text>, "error":
// <platform error or null>}; with --raw the value alone goes to standard
// output and the error's JSON to standard error.  Exit status: 0 when the
// method answered without an error, 1 when it answered an error, 2 for a
// usage error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/configyaml/json.h"
#include "core/methods/check.h"
#include "core/methods/methods.h"
#include "core/startup/startup.h"
#include "core/vestrel/client.h"
#include "platform/base/log.h"
#include "platform/base/program_end.h"

namespace {

constexpr const char* kUsage =
    "usage: zephlin-invoke [options] METHOD [INPUT]\n"
    "       zephlin-invoke --list\n"
    "\n"
    "Calls METHOD of the core's method channel with INPUT (default: empty) and\n"
    "prints {\"value\": ..., \"error\": ...}.\n"
    "\n"
    "options:\n"
    "  --state-dir DIR     set the state/log folder first (\"SetSingboxLogDir\"),\n"
    "                      e.g. the shared folder a running tunnel writes to\n"
    "  --data-dir DIR      the data directory (per-service folders)\n"
    "  --input-file FILE   read INPUT from FILE (\"-\" = standard input)\n"
    "  --raw               print the value alone; the error's JSON to stderr\n"
    "  --verbose           keep the core's log lines on standard error\n"
    "  --list              print the method names and exit\n";

int usage(const std::string& why) {
  if (!why.empty()) std::cerr << "zephlin-invoke: " << why << "\n\n";
  std::cerr << kUsage;
  return 2;
}

bool readAll(const std::string& path, std::string& out) {
  if (path == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

int runInvoke(int argc, char** argv) {
  std::string stateDir, dataDir, inputFile;
  bool haveStateDir = false, haveDataDir = false, haveInputFile = false, raw = false, verbose = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into, bool& have) -> bool {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      have = true;
      return true;
    };
    if (a == "--state-dir") {
      if (!value(stateDir, haveStateDir)) return usage("--state-dir needs a folder");
    } else if (a == "--data-dir") {
      if (!value(dataDir, haveDataDir)) return usage("--data-dir needs a folder");
    } else if (a == "--input-file") {
      if (!value(inputFile, haveInputFile)) return usage("--input-file needs a file");
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--list") {
      for (auto name : vestrel::MethodNames()) std::cout << name << "\n";
      return 0;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--") {
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) return usage("no method named");
  if (positional.size() > 2) return usage("too many arguments");
  if (haveInputFile && positional.size() == 2) return usage("give INPUT or --input-file, not both");

  std::string input = positional.size() == 2 ? positional[1] : std::string();
  if (haveInputFile && !readAll(inputFile, input)) return usage("cannot read " + inputFile);

  if (!verbose) {
    // The core's structured log would interleave with the answer.
    slog::SetSink([](std::string_view) {});
  }
  vestrel::StartCore();
  if (haveDataDir) vestrel::GetBackendConfig()->DataDir = dataDir;
  if (haveStateDir) {
    vestrel::InvokeMethodResult set = vestrel::InvokeMethod("SetSingboxLogDir", stateDir);
    if (set.Error) {
      std::cerr << "zephlin-invoke: SetSingboxLogDir failed: " << set.Error->Error() << "\n";
      return 1;
    }
  }

  vestrel::InvokeMethodResult r = vestrel::InvokeMethod(positional[0], input);
  std::string errorJSON = "null";
  if (r.Error) {
    auto js = platerrors::MarshalJSONString(r.Error);
    if (js) {
      errorJSON = *js;
    } else {
      errorJSON.clear();
      configyaml::AppendJSONString(errorJSON, r.Error->Error());
    }
  }
  if (raw) {
    std::cout << r.Value;
    if (!r.Value.empty() && r.Value.back() != '\n') std::cout << "\n";
    if (r.Error) std::cerr << errorJSON << "\n";
  } else {
    std::string out = "{\"value\":";
    configyaml::AppendJSONString(out, r.Value);
    out += ",\"error\":" + errorJSON + "}";
    std::cout << out << "\n";
  }
  return r.Error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) { return base::EndOfMain(runInvoke(argc, argv), "zephlin-invoke"); }
