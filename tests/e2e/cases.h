#pragma once
// What the end-to-end cases share: the root check (base/root_testing.h), the pods of the usual
// node, the policies that decide its port 80, probes with a short time-out and servers on the
// serving pod.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/root_testing.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
using namespace std::chrono_literals;

inline constexpr auto kProbeTimeout = 600ms;
inline constexpr uint16_t kTcpPort = 80;
inline constexpr uint16_t kUdpPort = 5353;

// pod 0 serves; pod 1 is a frontend of its namespace; pod 2 a frontend of another namespace.
inline const std::vector<PodSpec> kPods = {
    {"web", "prod", R"({"app":"web"})"},
    {"frontend", "prod", R"({"role":"frontend"})"},
    {"stranger", "other", R"({"role":"frontend"})"},
};

inline constexpr std::string_view kAllowFrontend = R"({"metadata":{"name":"web","namespace":"prod"},
  "spec":{"podSelector":{"matchLabels":{"app":"web"}},
  "ingress":[{"from":[{"podSelector":{"matchLabels":{"role":"frontend"}}}],
              "ports":[{"port":80},{"protocol":"UDP","port":5353}]}]}})";
inline constexpr std::string_view kDenyAll = R"({"metadata":{"name":"web","namespace":"prod"},
  "spec":{"podSelector":{"matchLabels":{"app":"web"}},"policyTypes":["Ingress"]}})";

inline ConnectResult tcp(const Pod& from, const std::string& to) {
  auto r = tcpConnect(from.ns, to, kTcpPort, kProbeTimeout);
  return r ? *r : ConnectResult::kUnreachable;
}

inline bool udpAnswered(const Pod& from, const std::string& to) {
  auto r = udpQuery(from.ns, to, kUdpPort, "ping", kProbeTimeout);
  return r && r->has_value();
}

// Servers on pod 0 for both families.
struct Servers {
  std::vector<std::unique_ptr<TcpListener>> tcp;
  std::vector<std::unique_ptr<UdpEchoServer>> udp;
};
inline Result<Servers> serve(const Pod& pod) {
  Servers s;
  for (const std::string& addr : {pod.ipv4, pod.ipv6}) {
    auto t = TcpListener::start(pod.ns, addr, kTcpPort);
    if (!t) return t.error();
    s.tcp.push_back(std::move(*t));
    auto u = UdpEchoServer::start(pod.ns, addr, kUdpPort);
    if (!u) return u.error();
    s.udp.push_back(std::move(*u));
  }
  return s;
}

inline int64_t packetCount(std::string_view exposition, std::string_view verdict) {
  auto v =
      sampleValue(exposition, R"(quellbar_packet_count{protocol="TCP",family="IPv4",verdict=")" +
                                  std::string(verdict) + "\"}");
  return v ? static_cast<int64_t>(*v) : 0;
}

// The lines of `output` that contain `text`.
inline std::vector<std::string> linesWith(const std::string& output, std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (line.find(text) != std::string_view::npos) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The name of a series of a by-policy verdict family (`quellbar_policy_verdicts_total`,
// `quellbar_dry_run_verdicts_total`).
inline std::string verdictSeries(std::string_view family, std::string_view tier,
                                 std::string_view ns, std::string_view policy,
                                 std::string_view verdict) {
  return std::string(family) + "{tier=\"" + std::string(tier) + "\",namespace=\"" +
         std::string(ns) + "\",policy=\"" + std::string(policy) + "\",verdict=\"" +
         std::string(verdict) + "\"}";
}

}  // namespace quellbar::testing
