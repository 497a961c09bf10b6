#pragma once
// The host name of the machine.
#include <string>

#include "base/error.h"

namespace quellbar {

// The host name the operating system reports, as reported (not trimmed, not lower-cased). The
// error carries the errno of gethostname.
Result<std::string> osHostname();

}  // namespace quellbar
