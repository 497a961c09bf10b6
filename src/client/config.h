#pragma once
// Where the Corvane API server is and how to talk to it: the address, the files holding the
// bearer token and the CA bundle, the content types to ask for and the request time-outs.
// Loaded once at start-up from the pod's service environment and service-account files.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellbar {

// A bearer token. It has no formatter, no stream operator and no String(), so it cannot reach a
// log line or an error text by accident; only the HTTP layer reads it, through reveal().
class BearerToken {
 public:
  BearerToken() = default;
  explicit BearerToken(std::string value) : value_(std::move(value)) {}
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const BearerToken&, const BearerToken&) = default;

 private:
  std::string value_;
};

// Content types. Start-up asks for protobuf first and JSON next, and names protobuf as the
// request content type; this client decodes JSON and falls back to it (see ApiClient).
inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeProtobuf = "application/vnd.corvane.protobuf";
inline constexpr std::string_view kAcceptProtobufThenJson =
    "application/vnd.corvane.protobuf,application/json";

// Plain settings shared by every client made from them. Copyable; holds no secret itself (the
// token is read from `tokenFile` by the client, and read again on 401 and once a minute).
struct RestConfig {
  // "https://HOST:PORT", an IPv6 HOST in brackets; no trailing slash.
  std::string host;
  std::string tokenFile;
  // The server certificate is always verified against this bundle, host name or IP included.
  std::string caFile;
  // The Accept header of every request, most wanted type first.
  std::string acceptContentTypes = "application/json";
  // The content type of a request body when the caller gives none.
  std::string contentType = "application/json";
  std::string userAgent = std::string("quellbar/") + QUELLBAR_VERSION;
  // Connecting, TLS handshake included, must finish within this time.
  std::chrono::milliseconds connectTimeout{10000};
  // A request whose answer stops arriving for this long is abandoned. For a watch this only
  // covers the wait for the answer's headers; its stream may rightly stay quiet until the
  // watch's own time-out, after which the client allows this much again before it gives up.
  std::chrono::milliseconds stallTimeout{60000};
};

// The service-account directory the cluster mounts into every pod.
inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/corvane.io/serviceaccount";

// Where inClusterConfig looks. The default is the real pod environment.
struct InClusterSource {
  // Returns the variable's value or nullptr; std::getenv by default.
  const char* (*getenv)(const char*) = nullptr;
  std::string serviceAccountDir = std::string(kServiceAccountDir);
};

// The configuration of a pod in the cluster: CORVANE_SERVICE_HOST and CORVANE_SERVICE_PORT give
// the address, the service-account directory the token and the CA bundle. Fails with
// Code::kNotFound ("not running in a cluster: ...", naming what is missing) when a variable is
// unset or empty or a file cannot be read, and with kInvalidArgument for a malformed port.
// The content types are left at JSON; start-up sets the ones it wants.
Result<RestConfig> inClusterConfig(const InClusterSource& source = {});

}  // namespace quellbar
