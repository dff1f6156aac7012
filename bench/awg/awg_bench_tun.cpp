// Our AmneziaWG device on a TUN interface, for the benchmark: reads a UAPI
// set document, runs until SIGINT or SIGTERM, then prints its peak
// resident memory.
//
//   zawg_bench_tun <ifname> <mtu> <uapi-file> [crypto-workers]
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/awg/device.h"
#include "platform/awg/tundev.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: zawg_bench_tun <ifname> <mtu> <uapi-file> [crypto-workers]\n";
    return 2;
  }
  int mtu = std::atoi(argv[2]);
  std::ifstream f(argv[3]);
  std::stringstream doc;
  doc << f.rdbuf();
  // Segmentation offload: the kernel hands over and takes TCP super-packets,
  // which the device splits and joins.
  auto tun = tun::Device::Open(argv[1], mtu, {.offload = true});
  if (!tun) {
    std::cerr << tun.error().Text() << "\n";
    return 1;
  }
  auto pd = std::make_shared<awg::TunPacketDevice>(std::move(*tun), mtu);
  awg::Timings timings;
  if (argc == 5) timings.cryptoWorkers = std::atoi(argv[4]);
  auto dev = awg::Device::Create(pd, std::make_shared<awg::UDPBind>(), {}, timings);
  if (auto e = dev->IpcSet(doc.str())) {
    std::cerr << e.Text() << "\n";
    return 1;
  }
  if (auto e = dev->Up()) {
    std::cerr << e.Text() << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::cout << "ready" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  dev->Close();
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) std::cout << line << std::endl;
  }
  return 0;
}
