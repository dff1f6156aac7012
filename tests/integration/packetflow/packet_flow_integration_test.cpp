// The packet flow over a TUN device in offload mode: batched reads with
// their protocols, a bounded write queue drained by the flow's own thread,
// and Close ending both threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "platform/base/deferred.h"
#include "platform/netext/packet_flow.h"
#include "platform/netext/queue.h"
#include "tests/support/support.h"
#include "platform/base/sync.h"

namespace netext {
namespace {

using namespace std::chrono_literals;

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

#define SKIP_WITHOUT_NAMESPACES()                                                 \
  do {                                                                            \
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) { \
      GTEST_SKIP() << "packet flow test needs " << why;                           \
    }                                                                             \
  } while (0)

// An IPv4/UDP packet of `size` bytes in all (checksum 0 = none).
std::vector<uint8_t> udp(size_t size) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[8] = 64;
  p[9] = 17;
  p[12] = 10;
  p[15] = 9;
  p[16] = 10;
  p[19] = 2;
  tun::SetIPv4HeaderChecksum(p);
  p[24] = uint8_t((size - 20) >> 8);
  p[25] = uint8_t(size - 20);
  return p;
}

// A datagram carrying `text` from 10.79.1.9:7777 to 10.79.1.2:`port`.
std::vector<uint8_t> datagramTo(uint16_t port, const std::string& text) {
  std::vector<uint8_t> pkt = udp(28 + text.size());
  pkt[12] = 10, pkt[13] = 79, pkt[14] = 1, pkt[15] = 9;
  pkt[16] = 10, pkt[17] = 79, pkt[18] = 1, pkt[19] = 2;
  tun::SetIPv4HeaderChecksum(pkt);
  pkt[20] = 7777 >> 8, pkt[21] = 7777 & 0xff, pkt[22] = uint8_t(port >> 8), pkt[23] = uint8_t(port);
  std::copy(text.begin(), text.end(), pkt.begin() + 28);
  return pkt;
}

// An offload TUN device moved into `ns` as 10.79.1.2/24 with the default
// route into it; nullptr (and a test failure) when that fails.
tun::DevicePtr deviceIn(testsupport::Netns& ns, const std::string& prefix) {
  const std::string name = prefix + std::to_string(::getpid() % 100000);
  auto d = tun::Device::Open(name, 1500, {.offload = true});
  EXPECT_TRUE(d) << d.error().Text();
  if (!d) return nullptr;
  tun::DevicePtr dev = std::move(*d);
  const std::string ipn = "ip -n " + ns.name() + " ";
  for (const std::string& cmd : {"ip link set " + name + " netns " + ns.name(), ipn + "addr add 10.79.1.2/24 dev " + name,
                                 ipn + "link set " + name + " up", ipn + "route add default dev " + name}) {
    testsupport::CmdResult r = testsupport::Run(cmd);
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.output;
    if (!r.ok()) return nullptr;
  }
  return dev;
}

TEST(TunPacketFlow, AFullWriteQueueDropsWhatDoesNotFitAndCountsIt) {
  SKIP_WITHOUT_NAMESPACES();
  auto d = tun::Device::Open("", 0, {.offload = true});  // link down: the kernel refuses the writes
  ASSERT_TRUE(d) << d.error().Text();
  tun::DevicePtr dev = std::move(*d);
  TunPacketFlow flow(dev.get(), 1000);
  flow.WritePacket(udp(1001), kProtocolIPv4);  // larger than the whole queue
  EXPECT_EQ(flow.WriteDrops(), 1u);
  // Two that fit together, whether or not the writer has taken the first.
  flow.WritePacket(udp(500), kProtocolIPv4);
  flow.WritePacket(udp(500), kProtocolIPv4);
  EXPECT_EQ(flow.WriteDrops(), 1u);
  flow.WritePackets({udp(2000), udp(3000)}, {kProtocolIPv4, kProtocolIPv4});
  EXPECT_EQ(flow.WriteDrops(), 3u);
  dev->Close();
  flow.Close();
}

TEST(TunPacketFlow, CloseEndsBothThreadsWhileARequestWaits) {
  SKIP_WITHOUT_NAMESPACES();
  auto d = tun::Device::Open("", 0, {.offload = true});
  ASSERT_TRUE(d) << d.error().Text();
  tun::DevicePtr dev = std::move(*d);
  std::atomic<int> answered{0};
  auto flow = std::make_unique<TunPacketFlow>(dev.get());
  flow->ReadPackets([&](PacketList) { answered++; });
  flow->WritePacket(udp(100), kProtocolIPv4);
  std::this_thread::sleep_for(50ms);
  dev->Close();
  flow->Close();  // returns only once both threads have ended
  flow->ReadPackets([&](PacketList) { answered++; });
  flow->WritePacket(udp(100), kProtocolIPv4);
  flow.reset();
  EXPECT_EQ(answered.load(), 0);
}

// The device in a namespace of its own (10.79.1.2/24, default route into it).
TEST(TunPacketFlow, ReadsComeInBatchesWithTheirProtocolsAndWritesReachTheNamespace) {
  SKIP_WITHOUT_NAMESPACES();
  testsupport::Netns ns("ztpf");
  ASSERT_TRUE(ns.ok());
  tun::DevicePtr dev = deviceIn(ns, "ztpf");
  ASSERT_TRUE(dev);
  TunPacketFlow flow(dev.get());

  // Reads: datagrams sent in the namespace arrive as IPv4 packets.
  std::mutex mu;
  base::CondVar cv;
  std::vector<std::vector<uint8_t>> got;
  std::vector<int> protos;
  std::function<void()> ask = [&] {
    flow.ReadPackets([&](PacketList pkts) {
      {
        std::lock_guard lk(mu);
        for (size_t i = 0; i < pkts.size(); ++i) {
          got.emplace_back(pkts[i].begin(), pkts[i].end());
          protos.push_back(pkts.Protocol(i));
        }
      }
      cv.notify_all();
      ask();
    });
  };
  ask();
  auto send = ns.Exec(python() +
                      " -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                      "[s.sendto(b'datagram %d' % i, ('10.79.1.9', 7777)) for i in range(5)]\"");
  ASSERT_TRUE(send.ok()) << send.output;
  {
    std::unique_lock lk(mu);
    auto datagrams = [&] {
      int n = 0;
      for (const auto& p : got) n += p.size() > 28 && p[9] == 17 && p[22] == 7777 >> 8 && p[23] == (7777 & 0xff);
      return n;
    };
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return datagrams() == 5; })) << got.size() << " packets";
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(protos[i], (got[i][0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4);
  }

  // Writes: from the flow's writer thread into the namespace's socket.
  testsupport::TempDir dir;
  const std::string out = dir.File("got");
  testsupport::Process listener(
      {python(), "-c",
       "import socket, sys\n"
       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('10.79.1.2', 9000)); s.settimeout(20)\n"
       "d, a = s.recvfrom(100)\n"
       "open(sys.argv[1], 'w').write(d.decode() + ' from ' + a[0])\n",
       out},
      ns.name());
  const std::vector<uint8_t> pkt = datagramTo(9000, "through the");
  std::string seen;
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    flow.WritePacket(pkt, kProtocolIPv4);  // until the listener has bound and caught one
    std::this_thread::sleep_for(100ms);
    seen = testsupport::Run("cat " + out + " 2>/dev/null").output;
  }
  EXPECT_EQ(seen, "through the from 10.79.1.9") << listener.Log();
  EXPECT_EQ(flow.WriteDrops(), 0u);
  dev->Close();
  flow.Close();
}

// Reads go into buffers the flow lends out and takes back for later reads:
// a list a handler keeps stays as read while the reads go on, and may
// outlive the flow.
TEST(TunPacketFlow, AKeptListStaysAsReadWhileLaterReadsReuseTheBuffers) {
  SKIP_WITHOUT_NAMESPACES();
  testsupport::Netns ns("ztpfk");
  ASSERT_TRUE(ns.ok());
  tun::DevicePtr dev = deviceIn(ns, "ztpfk");
  ASSERT_TRUE(dev);
  auto flow = std::make_unique<TunPacketFlow>(dev.get());
  constexpr int kCount = 60;
  std::mutex mu;
  base::CondVar cv;
  std::vector<PacketList> kept;  // every other list; the rest go back at once
  int seen = 0;
  int lists = 0;
  std::function<void()> ask = [&] {
    flow->ReadPackets([&](PacketList pkts) {
      {
        std::lock_guard lk(mu);
        for (std::span<const uint8_t> p : pkts) seen += p.size() > 28 && p[9] == 17 && p[22] == (7777 >> 8);
        if (lists++ % 2 == 0) kept.push_back(std::move(pkts));
      }
      cv.notify_all();
      ask();
    });
  };
  ask();
  // One datagram at a time, so that they come in many reads.
  auto send = ns.Exec(python() +
                      " -c \"import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                      "[(s.sendto(b'datagram %03d' % i, ('10.79.1.9', 7777)), time.sleep(0.002)) for i in range(" +
                      std::to_string(kCount) + ")]\"");
  ASSERT_TRUE(send.ok()) << send.output;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return seen == kCount; })) << seen << " datagrams";
  }
  dev->Close();
  flow->Close();
  flow.reset();  // the kept lists outlive the flow
  std::vector<int> numbers;
  for (const PacketList& l : kept) {
    for (std::span<const uint8_t> p : l) {
      if (p.size() != 28 + 12 || p[9] != 17 || p[22] != (7777 >> 8)) continue;
      const std::string text(p.begin() + 28, p.end());
      ASSERT_EQ(text.substr(0, 9), "datagram ") << text;
      numbers.push_back(std::stoi(text.substr(9)));
    }
  }
  EXPECT_GT(lists, 4);
  ASSERT_FALSE(numbers.empty());
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "a datagram seen twice";
}

// A caller that queues packets inside a section of its own (as a TCP flow's
// writer does while it holds the stack's lock) writes them itself when the
// section ends: they are neither lost nor left to the writer thread, and
// Close waits for such a write still owed.
TEST(TunPacketFlow, WhatACallerQueuesInItsSectionLeavesAtTheSectionsEnd) {
  SKIP_WITHOUT_NAMESPACES();
  testsupport::Netns ns("ztpfd");
  ASSERT_TRUE(ns.ok());
  tun::DevicePtr dev = deviceIn(ns, "ztpfd");
  ASSERT_TRUE(dev);
  TunPacketFlow flow(dev.get());
  testsupport::TempDir dir;
  const std::string out = dir.File("got");
  testsupport::Process listener(
      {python(), "-c",
       "import socket, sys\n"
       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('10.79.1.2', 9002)); s.settimeout(20)\n"
       "while True:\n"
       "  d = s.recvfrom(100)[0]\n"
       "  open(sys.argv[1], 'a').write(d.decode() + ' ')\n",
       out},
      ns.name());
  auto datagram = [](const std::string& text) { return datagramTo(9002, text); };
  auto received = [&] { return testsupport::Run("cat " + out + " 2>/dev/null").output; };
  const std::vector<uint8_t> warm = datagram("warm");
  for (int i = 0; i < 100 && received().empty(); ++i) {
    flow.WritePacket(warm, kProtocolIPv4);  // until the listener has bound
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(received(), "") << listener.Log();
  {
    base::DeferSection section;
    flow.WritePacket(datagram("held"), kProtocolIPv4);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(received().find("held"), std::string::npos) << "written before the section ended";
  }
  std::string seen;
  for (int i = 0; i < 50 && seen.find("held") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    seen = received();
  }
  EXPECT_NE(seen.find("held"), std::string::npos) << seen << listener.Log();

  // Close while another thread owes a write: it returns after that write.
  std::atomic<bool> queued{false}, ended{false};
  std::thread owing([&] {
    base::DeferSection section;
    flow.WritePacket(datagram("late"), kProtocolIPv4);
    queued = true;
    std::this_thread::sleep_for(200ms);
    ended = true;
  });
  while (!queued) std::this_thread::sleep_for(1ms);
  dev->Close();
  flow.Close();
  EXPECT_TRUE(ended.load());
  owing.join();
}

// Binds 10.79.1.2:9001 in `ns`, sends `count` datagrams "echo NNN" to
// 10.79.1.9:7777 and writes the echoes it gets, space-separated, to `out`.
testsupport::Process echoPeer(testsupport::Netns& ns, const std::string& out, int count) {
  return testsupport::Process(
      {python(), "-c",
       "import socket, sys\n"
       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('10.79.1.2', 9001)); s.settimeout(20)\n"
       "got = []\n"
       "for i in range(int(sys.argv[2])): s.sendto(b'echo %03d' % i, ('10.79.1.9', 7777))\n"
       "try:\n"
       "  while len(got) < int(sys.argv[2]): got.append(s.recvfrom(100)[0].decode())\n"
       "finally:\n"
       "  open(sys.argv[1], 'w').write(' '.join(got))\n",
       out, std::to_string(count)},
      ns.name());
}

// Turns a datagram of the peer's into its echo, in place; false for any
// other packet.
bool turnIntoEcho(std::span<uint8_t> p) {
  if (p.size() <= 28 || p[9] != 17 || p[22] != (7777 >> 8) || p[23] != (7777 & 0xff)) return false;
  // The same datagram back, from 10.79.1.9:7777 to 10.79.1.2:9001.
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  p[20] = 7777 >> 8, p[21] = 7777 & 0xff, p[22] = 9001 >> 8, p[23] = 9001 & 0xff;
  p[26] = p[27] = 0;
  tun::SetIPv4HeaderChecksum(p);
  return true;
}

// What the peer wrote (empty after 20 s without) and what it should have.
std::pair<std::string, std::string> echoesSeenAndWanted(const std::string& out, int count) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    seen = testsupport::Run("cat " + out + " 2>/dev/null").output;
    if (!seen.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  std::string want;
  for (int i = 0; i < count; ++i) want += fmt::format("{}echo {:03d}", i ? " " : "", i);
  return {seen, want};
}

// What a read handler writes (the stack's answers to the packets it was
// given) leaves once the handler returns, in order, with no other write to
// carry it along.
TEST(TunPacketFlow, WhatAHandlerWritesLeavesInOrder) {
  SKIP_WITHOUT_NAMESPACES();
  testsupport::Netns ns("ztpfh");
  ASSERT_TRUE(ns.ok());
  tun::DevicePtr dev = deviceIn(ns, "ztpfh");
  ASSERT_TRUE(dev);
  TunPacketFlow flow(dev.get());
  testsupport::TempDir dir;
  const std::string out = dir.File("got");
  constexpr int kCount = 40;
  testsupport::Process peer = echoPeer(ns, out, kCount);
  std::function<void()> ask = [&] {
    flow.ReadPackets([&](PacketList pkts) {
      for (std::span<uint8_t> p : pkts) {
        if (turnIntoEcho(p)) flow.WritePacket(p, kProtocolIPv4);
      }
      ask();
    });
  };
  ask();
  auto [seen, want] = echoesSeenAndWanted(out, kCount);
  EXPECT_EQ(seen, want) << peer.Log();
  dev->Close();
  flow.Close();
}

// The extension's read loop: each handler queues the next request on a
// serial queue that lends an idle caller its block.  The request then runs
// on the reader's own thread once the handler's packets are written, so the
// batches are read, handled and answered there, and the echoes still leave
// in order.
TEST(TunPacketFlow, AReadLoopReArmedOnALendingQueueStaysOnTheReadersThread) {
  SKIP_WITHOUT_NAMESPACES();
  testsupport::Netns ns("ztpfq");
  ASSERT_TRUE(ns.ok());
  tun::DevicePtr dev = deviceIn(ns, "ztpfq");
  ASSERT_TRUE(dev);
  TunPacketFlow flow(dev.get());
  SerialQueue queue("test-packetq", SerialQueue::CallerRuns::WhenIdle);
  std::mutex mu;
  std::vector<std::thread::id> handlers, requests;  // the thread of each
  std::function<void()> ask = [&] {
    {
      std::lock_guard lk(mu);
      requests.push_back(std::this_thread::get_id());
    }
    flow.ReadPackets([&](PacketList pkts) {
      {
        std::lock_guard lk(mu);
        handlers.push_back(std::this_thread::get_id());
      }
      for (std::span<uint8_t> p : pkts) {
        if (turnIntoEcho(p)) flow.WritePacket(p, kProtocolIPv4);
      }
      queue.Async(ask);
    });
  };
  queue.Async(ask);  // before the peer sends: the first request waits for its batch
  std::this_thread::sleep_for(50ms);
  testsupport::TempDir dir;
  const std::string out = dir.File("got");
  constexpr int kCount = 40;
  testsupport::Process peer = echoPeer(ns, out, kCount);
  auto [seen, want] = echoesSeenAndWanted(out, kCount);
  EXPECT_EQ(seen, want) << peer.Log();
  dev->Close();
  flow.Close();
  queue.Drain();
  std::lock_guard lk(mu);
  ASSERT_FALSE(handlers.empty());
  ASSERT_EQ(requests.size(), handlers.size() + 1);
  // The first batches may leave the reader's thread: one the reader had read
  // before a request came (the namespace's own packets as the link comes up)
  // is handled on the requesting thread, the queue's, and a batch handled
  // while the queue was still finishing the first request queues the next
  // one there.  From the first request that runs on the reader's thread on,
  // every batch and every request stays there.
  const std::thread::id onQueue = requests[0], reader = handlers.back();
  ASSERT_NE(reader, onQueue);
  size_t first = 0;  // the batch whose handler's request ran on the reader's thread
  while (first < handlers.size() && requests[first + 1] != reader) ++first;
  ASSERT_LT(first, handlers.size()) << "no request ran on the reader's thread";
  for (size_t i = first + 1; i < handlers.size(); ++i) {
    EXPECT_EQ(handlers[i], reader) << "batch " << i;
    EXPECT_EQ(requests[i + 1], reader) << "request after batch " << i;
  }
}

}  // namespace
}  // namespace netext
