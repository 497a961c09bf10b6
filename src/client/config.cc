/*
 * Builds a RestConfig for running inside a cluster from the service host and port environment
 * variables and from the token and CA files in a service-account directory. Variables are read
 * through source.getenv when it is set, otherwise from the process environment. An unset or empty
 * variable or an unreadable file gives kNotFound, and a malformed port gives kInvalidArgument.
 */
#include "client/config.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace quellbar {
namespace {

constexpr const char* kHostVar = "CORVANE_SERVICE_HOST";
constexpr const char* kPortVar = "CORVANE_SERVICE_PORT";

std::string_view env(const InClusterSource& source, const char* name) {
  // Nothing in the process changes its environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* v = source.getenv ? source.getenv(name) : std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

Result<RestConfig> inClusterConfig(const InClusterSource& source) {
  std::string_view host = env(source, kHostVar);
  std::string_view port = env(source, kPortVar);
  if (host.empty() || port.empty()) {
    std::string missing;
    if (host.empty()) missing = kHostVar;
    // Names whichever is missing: one variable alone, or "HOST and PORT" joined when both are
    // empty.
    if (port.empty()) missing += missing.empty() ? kPortVar : std::string(" and ") + kPortVar;
    return Error::format(Code::kNotFound,
                         "unable to load in-cluster configuration: not running in a cluster, "
                         "environment variable {} must be set and not empty",
                         missing);
  }
  unsigned portNumber = 0;
  // The whole string must parse: "443x" and "" are rejected, as are 0 and anything above 65535.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (ec != std::errc() || end != port.data() + port.size() || portNumber == 0 ||
      portNumber > 65535) {
    return Error::format(Code::kInvalidArgument,
                         "unable to load in-cluster configuration: {} is not a port number: {:?}",
                         kPortVar, port);
  }

  RestConfig config;
  config.tokenFile = source.serviceAccountDir + "/token";
  config.caFile = source.serviceAccountDir + "/ca.crt";
  for (const std::string* file : {&config.tokenFile, &config.caFile}) {
    // Readability is checked only now; the errno cause is wrapped as kNotFound, with the file
    // named in the message.
    if (::access(file->c_str(), R_OK) != 0) {
      return Error::fromErrno(errno, *file)
          .wrapAs(
              Code::kNotFound,
              "unable to load in-cluster configuration: not running in a cluster, cannot read {}");
    }
  }
  // An IPv6 address goes in brackets; a name or an IPv4 address as it stands.
  bool ipv6 = host.find(':') != std::string_view::npos && host.front() != '[';
  config.host =
      fmt::format("https://{}{}{}:{}", ipv6 ? "[" : "", host, ipv6 ? "]" : "", portNumber);
  return config;
}

}  // namespace quellbar
