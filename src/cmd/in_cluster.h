#pragma once
// Start-up's own loader of the in-cluster configuration, used until the client library's
// inClusterConfig is part of the build; it checks the same conditions.
#include "base/error.h"
#include "client/config.h"

namespace quellbar {

// Not in a cluster (Code::kNotFound): CORVANE_SERVICE_HOST or CORVANE_SERVICE_PORT unset or
// empty, or the token or CA file missing from the service-account directory.
Result<RestConfig> cmdInClusterConfig();

}  // namespace quellbar
