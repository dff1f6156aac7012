/*
 * Checks the sign-in proof listener on two levels. The first tests pass request heads straight to
 * the parsing functions, with no socket. The others start real listeners on loopback ports the
 * kernel picks and talk to them as a browser would, through a small client, curl or a forked
 * process. Listener callbacks run on the listener's queue while the test runs on its own thread,
 * so results are gathered in Answers under a mutex and waited for.
 */
#include "app/signin/auth_proof_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/signin/loopback_client_testing.h"
#include "tests/support/support.h"
#include "platform/base/sync.h"

namespace appsignin {
namespace {

// Valid, and its last character is "f", which lets the table spell it as %66.
const std::string kRef = "0123456789abcdef0123456789abcdef";
// Twenty bytes that use every permitted kind of character: capital and small letters, digits, "_"
// and "-".
const std::string kProof = "Proof_of-signin-0123";

// `extra` goes in between the Host and User-Agent lines, so it must hold whole header lines, each
// with its own CR LF. The default target is the well-formed one.
std::string requestFor(uint16_t port, const std::string& target = "/auth-proof?ref=" + kRef + "&proof=" + kProof,
                       const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "User-Agent: t\r\n\r\n";
}

TEST(AuthProofRequest, TheRequestChecksTable) {
  const uint16_t port = 40123;
  const std::string good = "/auth-proof?ref=" + kRef + "&proof=" + kProof;
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> proof;
  };
  // Each refused case departs from a good request in one respect, so a failure points at one
  // check. Limits are tried from both sides: a proof of 256 bytes passes and one of 257 does not.
  // Fourteen letters plus "%2D" are 17 bytes as sent but 15 once decoded, which shows that the
  // length is measured after decoding.
  std::vector<Case> cases = {
      {"well formed", requestFor(port), kProof},
      {"host trimmed, name in any case", "GET " + good + " HTTP/1.0\r\nHOST: \t127.0.0.1:40123 \r\n\r\n", kProof},
      {"other keys ignored, empty pieces dropped", requestFor(port, good + "&&utm=x"), kProof},
      {"percent-encoded proof", requestFor(port, "/auth-proof?proof=Proof%5Fof%2Dsignin-0123&ref=" + kRef), kProof},
      {"host localhost", "GET " + good + " HTTP/1.1\r\nHost: localhost:40123\r\n\r\n", std::nullopt},
      {"host of another port", "GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1:40124\r\n\r\n", std::nullopt},
      {"no host", "GET " + good + " HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"two hosts", requestFor(port, good, "Host: 127.0.0.1:40123\r\n"), std::nullopt},
      {"POST", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n", std::nullopt},
      {"doubled space", "GET  " + good + " HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n", std::nullopt},
      {"not HTTP/1", "GET " + good + " HTTP/2\r\nHost: 127.0.0.1:40123\r\n\r\n", std::nullopt},
      {"piece without =", requestFor(port, good + "&flag"), std::nullopt},
      {"other path", requestFor(port, "/auth-proof/?ref=" + kRef + "&proof=" + kProof), std::nullopt},
      {"no query", requestFor(port, "/auth-proof"), std::nullopt},
      {"wrong ref", requestFor(port, "/auth-proof?ref=" + std::string(32, 'a') + "&proof=" + kProof), std::nullopt},
      {"percent-encoded ref decodes to the same", requestFor(port, "/auth-proof?ref=" + kRef.substr(0, 31) + "%66&proof=" + kProof),
       kProof},
      {"second ref", requestFor(port, good + "&ref=" + kRef), std::nullopt},
      {"second proof", requestFor(port, good + "&proof=" + kProof), std::nullopt},
      {"no proof", requestFor(port, "/auth-proof?ref=" + kRef), std::nullopt},
      {"proof of 15", requestFor(port, "/auth-proof?ref=" + kRef + "&proof=" + std::string(15, 'p')), std::nullopt},
      {"proof decodes to 15", requestFor(port, "/auth-proof?ref=" + kRef + "&proof=" + std::string(14, 'p') + "%2D"),
       std::nullopt},
      {"proof of 256", requestFor(port, "/auth-proof?ref=" + kRef + "&proof=" + std::string(256, 'p')),
       std::string(256, 'p')},
      {"proof of 257", requestFor(port, "/auth-proof?ref=" + kRef + "&proof=" + std::string(257, 'p')), std::nullopt},
      {"plus stays plus", requestFor(port, "/auth-proof?ref=" + kRef + "&proof=" + kProof + "+"), std::nullopt},
      {"broken escape", requestFor(port, "/auth-proof?ref=" + kRef + "&proof=" + kProof + "%4"), std::nullopt},
      {"header line without colon", requestFor(port, good, "Junk\r\n"), std::nullopt},
      {"head not UTF-8", requestFor(port, good, "X-A: \xff\r\n"), std::nullopt},
      {"no end of head", "GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n", std::nullopt},
  };
  // The case's name is printed on failure, since the loop gives each case the same line number.
  for (const auto& c : cases) EXPECT_EQ(parseProofRequest(c.head, kRef, port), c.proof) << c.name;
}

TEST(AuthProofRequest, RefProofAndComparison) {
  EXPECT_TRUE(isValidRef(kRef));
  // The right length but in capitals, so only the character check can refuse it. The next two have
  // 33 and 31 characters.
  EXPECT_FALSE(isValidRef("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(isValidRef(kRef + "0"));
  EXPECT_FALSE(isValidRef(kRef.substr(1)));
  EXPECT_TRUE(isValidProof(std::string(16, 'a')));
  EXPECT_FALSE(isValidProof(std::string(15, 'a')));
  // Seventeen bytes are within the length limits, so it is the "." that is refused.
  EXPECT_FALSE(isValidProof(std::string(16, 'a') + "."));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  // The 200 page's body is exactly the small page the browser shows.
  const std::string& ok = okResponse();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 361\r\n", 0), 0u);
  // Skips the four bytes of the blank line and counts the rest. The length is in bytes, not
  // characters: Cyrillic letters take two bytes each in UTF-8.
  EXPECT_EQ(ok.size() - ok.find("\r\n\r\n") - 4, 361u);
  EXPECT_NE(ok.find("Можно вернуться в приложение."), std::string::npos);
  EXPECT_NE(notFoundResponse().find("\r\nConnection: close\r\n\r\nNot Found"), std::string::npos);
}

// ---- The listener on real sockets ----

struct Answers {
  std::mutex mu;
  base::CondVar cv;
  std::vector<std::pair<std::optional<uint16_t>, std::optional<std::string>>> ready;
  std::vector<std::string> proofs;
  std::vector<std::string> logs;

  ReadyCallback readyCb() {
    return [this](std::optional<uint16_t> p, std::optional<std::string> e) {
      std::lock_guard<std::mutex> l(mu);
      ready.emplace_back(p, e);
      cv.notify_all();
    };
  }
  ProofCallback proofCb() {
    return [this](const std::string& ref, const std::string& proof) {
      std::lock_guard<std::mutex> l(mu);
      // Joined into one string so that a single comparison checks both the ref and the proof.
      proofs.push_back(ref + "/" + proof);
      cv.notify_all();
    };
  }
  // Waits until n starts have been answered, counting from 1, and returns the port of the nth.
  // nullopt means either a failed start or five seconds without an answer, so tests that expect a
  // failure also look at the stored error. The size is checked again after the wait to keep a
  // timeout from indexing past the end.
  std::optional<uint16_t> waitReady(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return ready.size() >= n; });
    return ready.size() >= n ? ready[n - 1].first : std::nullopt;
  }
  // Compares whole lines, so a change to the wording of a log message breaks the tests that look
  // for it.
  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& s : logs)
      if (s == line) return true;
    return false;
  }
};

// toMain stays unset, so the callbacks run directly on the listener's queue. The log function
// refers to the Answers object, which must outlive the listener.
AuthProofListenerOptions optionsFor(Answers& a) {
  AuthProofListenerOptions o;
  o.log = [&a](const std::string& line) {
    std::lock_guard<std::mutex> l(a.mu);
    a.logs.push_back(line);
  };
  return o;
}

using testing::connectLoopback;
// Sends `request` and reads until the listener closes.
std::string roundTrip(uint16_t port, const std::string& request) { return testing::loopbackExchange(port, request); }

TEST(AuthProofListener, DeliversOneProofThenStopsListening) {
  Answers a;
  AuthProofListener l(optionsFor(a));
  l.startListener(kRef, a.proofCb(), a.readyCb());
  auto port = a.waitReady(1);
  ASSERT_TRUE(port);
  EXPECT_EQ(a.ready[0].second, std::nullopt);
  // Needs no wait: the listener logs this line before it reports readiness.
  EXPECT_TRUE(a.logged("[auth-proof] loopback listener ready on port " + std::to_string(*port)));
  // Wrong requests get 404 and the listener keeps listening.
  EXPECT_EQ(roundTrip(*port, "GET /auth-proof?ref=" + kRef + "&proof=" + kProof + " HTTP/1.1\r\nHost: localhost:" +
                                std::to_string(*port) + "\r\n\r\n"),
            notFoundResponse());
  // The second wrong request, this time with a good Host and a wrong path. That it is answered at
  // all shows the first one did not close the listener.
  EXPECT_EQ(roundTrip(*port, requestFor(*port, "/other")), notFoundResponse());
  EXPECT_EQ(roundTrip(*port, requestFor(*port)), okResponse());
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard<std::mutex> g(a.mu);
    return a.proofs.size() == 1;
  }));
  EXPECT_EQ(a.proofs[0], kRef + "/" + kProof);
  EXPECT_TRUE(a.logged("[auth-proof] proof received on loopback, delivering"));
  // No retry is needed, because the listening socket is closed before the 200 answer is sent.
  EXPECT_EQ(roundTrip(*port, requestFor(*port)), "<refused>");
  EXPECT_EQ(a.proofs.size(), 1u);
}

// A real HTTP client in the browser's place.
TEST(AuthProofListener, CurlDeliversAProof) {
  std::string curl = testsupport::FindBinary("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  Answers a;
  AuthProofListener l(optionsFor(a));
  l.startListener(kRef, a.proofCb(), a.readyCb());
  auto port = a.waitReady(1);
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  // An unrelated request, such as browsers make for an icon, gets 404 and must not use up the
  // listener.
  auto other = testsupport::Run(curl + " -s -o /dev/null -w '%{http_code}' '" + base + "/favicon.ico'");
  EXPECT_EQ(other.output, "404");
  // "-D -" writes the response headers to standard output ahead of the body, so both can be
  // checked in one string. %5F stands for "_", so the delivered proof must equal kProof.
  auto r = testsupport::Run(curl + " -s -D - '" + base + "/auth-proof?ref=" + kRef + "&proof=Proof%5Fof-signin-0123'");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("You can return to the app."), std::string::npos);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard<std::mutex> g(a.mu);
    return a.proofs.size() == 1;
  }));
  EXPECT_EQ(a.proofs[0], kRef + "/" + kProof);
}

TEST(AuthProofListener, InvalidRefAndSupersededStart) {
  Answers a;
  AuthProofListener l(optionsFor(a));
  l.startListener("0123456789ABCDEF0123456789ABCDEF", a.proofCb(), a.readyCb());
  // A failed start gives nullopt, as a timeout would; the stored error on the next line tells the
  // two apart.
  ASSERT_EQ(a.waitReady(1), std::nullopt);
  EXPECT_EQ(a.ready[0].second, "auth proof listener: invalid ref");

  // Hold the queue in a completion so that both starts are queued before
  // the first can become ready.
  std::mutex gate;
  gate.lock();
  // With an invalid ref this callback is called on the queue itself, where it blocks on the gate
  // and holds back the work behind it.
  l.startListener("bad", nullptr, [&](std::optional<uint16_t>, std::optional<std::string>) {
    std::lock_guard<std::mutex> wait(gate);
  });
  l.startListener(kRef, a.proofCb(), a.readyCb());
  const std::string ref2 = "fedcba9876543210fedcba9876543210";
  l.startListener(ref2, a.proofCb(), a.readyCb());
  gate.unlock();
  // Entry 0 is the invalid start above, entry 1 the superseded one and entry 2 the one that stays.
  // The "bad" start answers its own lambda and is not recorded.
  a.waitReady(3);
  ASSERT_EQ(a.ready.size(), 3u);
  EXPECT_EQ(a.ready[1], std::make_pair(std::optional<uint16_t>(), std::optional<std::string>("superseded")));
  ASSERT_TRUE(a.ready[2].first);
  uint16_t port = *a.ready[2].first;
  // The refused request leaves the listener open, so the next line can still deliver with the
  // second ref.
  EXPECT_EQ(roundTrip(port, requestFor(port)), notFoundResponse());  // the first ref is gone
  EXPECT_EQ(roundTrip(port, requestFor(port, "/auth-proof?ref=" + ref2 + "&proof=" + kProof)), okResponse());
}

TEST(AuthProofListener, OversizedHeadIdleConnectionAndLifetime) {
  Answers a;
  auto o = optionsFor(a);
  o.connectionTimeout = std::chrono::milliseconds(200);
  // Counted from readiness, so the oversized request has to get its 431 within these 800 ms.
  o.lifetime = std::chrono::milliseconds(800);
  AuthProofListener l(o);
  l.startListener(kRef, a.proofCb(), a.readyCb());
  auto port = a.waitReady(1);
  ASSERT_TRUE(port);
  // The cap is reached after 65536 of the 70000 bytes. The remaining 4464 are drained after the
  // answer, so that closing does not reset the connection and lose the 431.
  EXPECT_EQ(roundTrip(*port, std::string(70000, 'a')), headTooLargeResponse());
  EXPECT_TRUE(a.logged("[auth-proof] request head over 64 KB cap, answering 431"));

  int idle = connectLoopback(*port);
  ASSERT_GE(idle, 0);
  char c;
  auto t0 = std::chrono::steady_clock::now();
  // A result of 0 means an orderly close by the peer; an answer would give 1 and a reset -1.
  EXPECT_EQ(recv(idle, &c, 1, 0), 0);  // closed by the listener, without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  close(idle);

  ASSERT_TRUE(testsupport::Eventually([&] { return a.logged("[auth-proof] listener lifetime elapsed, closing"); },
                                      std::chrono::seconds(5)));
  EXPECT_EQ(roundTrip(*port, requestFor(*port)), "<refused>");
  EXPECT_TRUE(a.proofs.empty());
}

TEST(AuthProofListener, StopAnswersAPendingStartAndCloses) {
  Answers a;
  AuthProofListener l(optionsFor(a));
  l.startListener(kRef, a.proofCb(), a.readyCb());
  auto port = a.waitReady(1);
  ASSERT_TRUE(port);
  l.stopListener();
  // stopListener only queues the shutdown, so the port may still take connections for a moment and
  // the attempt is repeated.
  ASSERT_TRUE(testsupport::Eventually([&] { return roundTrip(*port, requestFor(*port)) == "<refused>"; }));
  EXPECT_TRUE(a.proofs.empty());
}

TEST(AuthProofListener, PeerOwnerIsReadFromTheKernelsTable) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing calls accept here. The kernel completes the handshake from the backlog, which is
  // enough for the connection to appear in its table.
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t lport = ntohs(a.sin_port);
  int cfd = connectLoopback(lport);
  ASSERT_GE(cfd, 0);
  sockaddr_in c{};
  len = sizeof c;
  getsockname(cfd, reinterpret_cast<sockaddr*>(&c), &len);
  EXPECT_EQ(loopbackPeerOwner(ntohs(c.sin_port), lport), getuid());
  // The peer port is right but the local port is off by one: both ends must match for an owner to
  // be found.
  EXPECT_EQ(loopbackPeerOwner(ntohs(c.sin_port), static_cast<uint16_t>(lport + 1)), std::nullopt);
  close(cfd);
  close(lfd);
}

// A program of another local user knows the port and may have read the ref
// from the browser's command line: its request is closed unread.
TEST(AuthProofListener, AnotherUsersProgramCannotDeliverAProof) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to run a client as another user";
  Answers a;
  AuthProofListener l(optionsFor(a));
  l.startListener(kRef, a.proofCb(), a.readyCb());
  auto port = a.waitReady(1);
  ASSERT_TRUE(port);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    // The group is changed first, because giving up the root user id also gives up the right to
    // change groups. Exit code 2 lets the parent tell a failed switch from a refused connection.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    std::string got = roundTrip(*port, requestFor(*port));
    (void)!write(pipefd[1], got.data(), got.size());
    // _exit skips the exit handlers and static destructors the child inherited from the test
    // process.
    _exit(0);
  }
  // The read loop below ends only when no write end is open, so the parent must drop its own copy.
  close(pipefd[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Empty means the connection was closed without even a 404, although the request itself was well
  // formed.
  EXPECT_EQ(got, "");
  EXPECT_TRUE(a.logged("[auth-proof] connection from another user's program refused"));
  EXPECT_TRUE(a.proofs.empty());
  // This user's browser still can.
  EXPECT_EQ(roundTrip(*port, requestFor(*port)), okResponse());
}

}  // namespace
}  // namespace appsignin
