/*
 * Runs the load that load.h describes on background threads that share one State: each of the
 * tcpThreads loops connecting and records into the report under the mutex, one thread starts a UDP
 * query task every udpPeriod, and one starts a denied probe every deniedPeriod, keeping each
 * task's future. stop() raises the flag, joins the threads, then waits on every kept future and
 * counts the results into the report.
 */
#include "e2e/load.h"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>

namespace quellbar::testing {

using SteadyClock = std::chrono::steady_clock;

// Each thread and each async task holds its own pointer to this; mu guards report, queries and
// probes while the threads run.
struct Load::State {
  const Pod* client = nullptr;
  const Pod* denied = nullptr;
  std::string allowedAddr, deniedAddr;
  uint16_t tcpPort = 0, udpPort = 0;
  LoadOptions options;
  std::atomic<bool> stop{false};
  std::mutex mu;
  LoadReport report;
  std::vector<std::future<bool>> queries;  // UDP queries under way: answered or not
  std::vector<std::future<bool>> probes;   // denied probes under way: connected or not
};

std::string LoadReport::String() const {
  return fmt::format(
      "{} connects, {} failed, longest {} ms; {} UDP queries, {} lost; {} denied probes, {} "
      "reached",
      connects, connectFailures, longestConnect.count(), udpQueries, udpLost, deniedProbes,
      deniedReached);
}

std::unique_ptr<Load> Load::start(const Pod& client, std::string allowedAddr, const Pod& denied,
                                  std::string deniedAddr, uint16_t tcpPort, uint16_t udpPort,
                                  LoadOptions options) {
  std::unique_ptr<Load> load(new Load());
  auto s = std::make_shared<State>();
  s->client = &client;
  s->denied = &denied;
  s->allowedAddr = std::move(allowedAddr);
  s->deniedAddr = std::move(deniedAddr);
  s->tcpPort = tcpPort;
  s->udpPort = udpPort;
  s->options = options;
  load->state_ = s;
  for (int i = 0; i < options.tcpThreads; ++i) {
    load->threads_.emplace_back([s] {
      while (!s->stop.load()) {
        const auto t0 = SteadyClock::now();
        auto r = tcpConnect(s->client->ns, s->allowedAddr, s->tcpPort, s->options.tcpTimeout);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
        {
          std::lock_guard lock(s->mu);
          ++s->report.connects;
          // An error from tcpConnect counts as a connect and as a failure, like any result other
          // than kConnected.
          if (!r || *r != ConnectResult::kConnected) ++s->report.connectFailures;
          s->report.longestConnect = std::max(s->report.longestConnect, took);
        }
        std::this_thread::sleep_for(s->options.tcpPause);
      }
    });
  }
  load->threads_.emplace_back([s] {
    int n = 0;
    while (!s->stop.load()) {
      const auto next = SteadyClock::now() + s->options.udpPeriod;
      const std::string payload = fmt::format("query {}", n++);
      // Each query runs on its own thread, so a slow one does not delay the next period: with
      // udpPeriod 50 ms and udpTimeout 5000 ms, about 100 can be under way at once.
      auto f = std::async(std::launch::async, [s, payload] {
        auto r =
            udpQuery(s->client->ns, s->allowedAddr, s->udpPort, payload, s->options.udpTimeout);
        // Answered only when the reply equals the payload exactly; no reply or a different one
        // counts as lost.
        return r && r->has_value() && **r == payload;
      });
      {
        std::lock_guard lock(s->mu);
        s->queries.push_back(std::move(f));
      }
      std::this_thread::sleep_until(next);
    }
  });
  load->threads_.emplace_back([s] {
    while (!s->stop.load()) {
      const auto next = SteadyClock::now() + s->options.deniedPeriod;
      auto f = std::async(std::launch::async, [s] {
        // Only a connection counts here, so a short fixed time-out is enough and a time-out is the
        // expected outcome.
        auto r =
            tcpConnect(s->denied->ns, s->deniedAddr, s->tcpPort, std::chrono::milliseconds(500));
        return r && *r == ConnectResult::kConnected;
      });
      {
        std::lock_guard lock(s->mu);
        s->probes.push_back(std::move(f));
      }
      std::this_thread::sleep_until(next);
    }
  });
  return load;
}

LoadReport Load::stop() {
  // The threads check the flag once per loop, so a join can wait out a connect under way, up to
  // tcpTimeout.
  state_->stop = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::vector<std::future<bool>> queries, probes;
  {
    std::lock_guard lock(state_->mu);
    // The lists are taken under the lock, then each get() blocks outside it until its task ends;
    // the report needs no lock from here, since every thread that wrote it is joined.
    queries = std::move(state_->queries);
    probes = std::move(state_->probes);
  }
  for (auto& q : queries) {
    ++state_->report.udpQueries;
    if (!q.get()) ++state_->report.udpLost;
  }
  for (auto& p : probes) {
    ++state_->report.deniedProbes;
    if (p.get()) ++state_->report.deniedReached;
  }
  return state_->report;
}

Load::~Load() {
  // stop() clears threads_, so after an explicit stop this does nothing.
  if (!threads_.empty()) stop();
}

}  // namespace quellbar::testing
