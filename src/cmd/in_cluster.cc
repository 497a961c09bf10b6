/*
 * Builds the REST configuration for running inside the cluster from the service host and port
 * variables and the service-account directory, failing with kNotFound when either variable is
 * unset or empty or when the token or CA file cannot be read.
 */
#include "cmd/in_cluster.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace quellbar {

Result<RestConfig> cmdInClusterConfig() {
  const char* host = std::getenv("CORVANE_SERVICE_HOST");
  const char* port = std::getenv("CORVANE_SERVICE_PORT");
  // An empty value counts as unset; this also keeps h.front() below from being called on an empty
  // string.
  if (host == nullptr || *host == '\0' || port == nullptr || *port == '\0') {
    return Error(Code::kNotFound,
                 "unable to load in-cluster configuration, CORVANE_SERVICE_HOST and "
                 "CORVANE_SERVICE_PORT must be defined");
  }
  RestConfig config;
  std::string dir(kServiceAccountDir);
  config.tokenFile = dir + "/token";
  config.caFile = dir + "/ca.crt";
  // The first file that cannot be read ends the check, and its errno names the cause in the
  // message.
  for (const std::string* file : {&config.tokenFile, &config.caFile}) {
    if (::access(file->c_str(), R_OK) != 0) {
      return Error::fromErrno(errno, *file)
          .wrapAs(Code::kNotFound, "unable to load in-cluster configuration: {}");
    }
  }
  std::string_view h = host;
  bool ipv6 = h.find(':') != std::string_view::npos && h.front() != '[';
  config.host =
      ipv6 ? fmt::format("https://[{}]:{}", h, port) : fmt::format("https://{}:{}", h, port);
  return config;
}

}  // namespace quellbar
