// zephlin-demo: fetches a web page through a client built from a provider
// client config.
//
//   zephlin-demo --config client.yaml --url http://127.0.0.1:8080/
//
// client.yaml is a provider client config, for example
//   transport: ss://<base64 of cipher:secret>@127.0.0.1:8388#demo
// The page is fetched with a plain HTTP/1.1 GET over a stream opened through
// the client's transport; the response (status line, headers, body) is
// printed on standard output.  Failures print the error (as the platform
// would see it) on standard error and exit with status 1.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/transport/url.h"
#include "core/vestrel/client.h"
#include "platform/base/context.h"
#include "platform/base/program_end.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: zephlin-demo --config FILE --url http://HOST[:PORT]/PATH [--service ID]\n");
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "zephlin-demo: %s\n", what.c_str());
  return 1;
}

int runDemo(int argc, char** argv) {
  std::string configPath, url, service = "demo";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--config") {
      configPath = argv[++i];
    } else if (a == "--url") {
      url = argv[++i];
    } else if (a == "--service") {
      service = argv[++i];
    } else {
      return usage();
    }
  }
  if (configPath.empty() || url.empty()) return usage();

  std::ifstream in(configPath);
  if (!in) return fail("cannot read " + configPath);
  std::stringstream text;
  text << in.rdbuf();

  auto target = config::ParseURL(url);
  if (!target) return fail("invalid URL: " + target.error().Text());
  if (target->scheme != "http" || target->host.empty()) return fail("only http://host[:port]/path URLs are supported");
  std::string hostPort = target->host;
  std::string hostHeader = target->host;
  if (!base::SplitHostPort(hostPort).ok()) {
    std::string bare = target->host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    hostPort = base::JoinHostPort(bare, "80");
  }
  std::string path = target->path.empty() ? "/" : target->path;
  if (!target->rawQuery.empty()) path += "?" + target->rawQuery;

  vestrel::ClientConfig cfg;
  auto built = cfg.New(service, text.str());
  if (built.Error) return fail("cannot build the client: " + built.Error->Error());
  auto client = built.Client;
  std::fprintf(stderr, "zephlin-demo: transport first hop %s\n", client->StreamDialer()->FirstHop.c_str());
  client->StartSession();

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(15));
  auto conn = client->DialStream(ctx, hostPort);
  if (!conn) {
    client->EndSession();
    return fail("dial " + hostPort + ": " + conn.error().Text());
  }
  (*conn)->SetDeadline(base::Now() + base::seconds(15));
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: zephlin-demo\r\nAccept: */*\r\nConnection: close\r\n\r\n", path,
      hostHeader);
  auto w = (*conn)->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
  if (w.err) {
    client->EndSession();
    return fail("write: " + w.err.Text());
  }
  std::string response;
  std::vector<uint8_t> buf(16 * 1024);
  base::Error readErr;
  for (;;) {
    auto r = (*conn)->Read(buf);
    if (r.err) {
      if (!base::errors::Is(r.err, base::ErrEOF())) readErr = r.err;
      break;
    }
    response.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  (*conn)->Close();
  cancel();
  client->EndSession();
  if (response.empty()) return fail("no response" + (readErr ? ": " + readErr.Text() : std::string()));
  std::fwrite(response.data(), 1, response.size(), stdout);
  if (response.back() != '\n') std::fputc('\n', stdout);
  if (readErr) return fail("read: " + readErr.Text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return base::EndOfMain(runDemo(argc, argv), "zephlin-demo"); }
