#pragma once
// Load on a test node around an event (an agent killed, stopped, replaced): threads opening
// fresh TCP connections back to back to an allowed pod, UDP queries to it, and a denied pair
// probed every 100 ms. Each connection and query is a new flow, so the table queues its first
// packet and an agent must judge it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netns/netns.h"

namespace quellbar::testing {

struct LoadOptions {
  int tcpThreads = 4;
  // Between two connects of a thread: some 700 connections a second in all, so that a test
  // does not run out of source ports (each closed connection keeps its port for a minute).
  std::chrono::milliseconds tcpPause{5};
  // How long a connect or a query may take before it counts as failed or lost: longer than a
  // start, so that a held packet counts as delayed, not lost.
  std::chrono::milliseconds tcpTimeout{10000};
  std::chrono::milliseconds udpTimeout{5000};
  std::chrono::milliseconds udpPeriod{50};
  std::chrono::milliseconds deniedPeriod{100};
};

// What the load saw.
struct LoadReport {
  int connects = 0;
  int connectFailures = 0;
  std::chrono::milliseconds longestConnect{0};
  int udpQueries = 0;
  int udpLost = 0;
  int deniedProbes = 0;
  int deniedReached = 0;
  std::string String() const;
};

class Load {
 public:
  // Starts the load: `client` connects to allowedAddr:tcpPort and queries allowedAddr:udpPort;
  // `denied` connects to deniedAddr:tcpPort, which must never succeed.
  static std::unique_ptr<Load> start(const Pod& client, std::string allowedAddr, const Pod& denied,
                                     std::string deniedAddr, uint16_t tcpPort, uint16_t udpPort,
                                     LoadOptions options = {});
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Stops every thread, waits for what is under way and reports.
  LoadReport stop();

 private:
  Load() = default;
  struct State;
  std::shared_ptr<State> state_;
  std::vector<std::jthread> threads_;
};

}  // namespace quellbar::testing
