/*
 * Reads the operating system's host name through gethostname.
 */
#include "base/hostname.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quellbar {

Result<std::string> osHostname() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return Error::fromErrno(errno, "reading the host name");
  // gethostname may leave a truncated name unterminated.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf, strnlen(buf, sizeof buf));
}

}  // namespace quellbar
