/*
 * Asks an HTTP server on a Unix socket for one path with libcurl and reduces the outcome to a
 * ProbeOutcome, an exit status and one line. keepBody collects at most the first 1024 bytes of the
 * body, of which only the first line is kept; a failed connect, a timeout and any other transfer
 * error each get a line of their own and leave answered false.
 */
#include "cmd/probe.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/cptr.h"
#include "base/error.h"

namespace quellbar {
namespace {

using CurlPtr = CPtr<CURL, curl_easy_cleanup>;

// Enough of the body for its first line.
constexpr size_t kBodyKept = 1024;

// Always returns the full count, since a smaller return makes libcurl abort with a write error;
// bytes past the limit are only dropped. Example: with 1000 bytes kept and 100 arriving, 24 are
// appended; the inner min keeps the subtraction from wrapping.
size_t keepBody(char* data, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  const size_t n = size * count;
  body->append(data, std::min(n, kBodyKept - std::min(kBodyKept, body->size())));
  return n;
}

}  // namespace

ProbeOutcome probeHealth(const std::string& socketPath, std::string_view path,
                         std::chrono::milliseconds timeout) {
  ProbeOutcome out;
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    out.line = "cannot start the HTTP client";
    return out;
  }
  std::string body;
  char curlError[CURL_ERROR_SIZE] = {};
  // The host name in the URL does not choose where the request goes; the socket path does.
  const std::string url = fmt::format("http://localhost{}", path);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // A proxy from the environment must not take the request elsewhere.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // The timeout covers connect, request and answer together, as kProbeTimeout promises.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which the process may be handling itself.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keepBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  const CURLcode rc = curl_easy_perform(h);
  // The OS errno gives the familiar wording, such as "cannot connect to /x.sock: No such file or
  // directory"; curl's own text is used only when no errno was recorded.
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    const std::string what = fmt::format("cannot connect to {}", socketPath);
    out.line = osErrno != 0 ? Error::fromErrno(static_cast<int>(osErrno), what).message()
                            : fmt::format("{}: {}", what, curl_easy_strerror(rc));
    return out;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    out.line = fmt::format("no answer from {} within {} ms", socketPath, timeout.count());
    return out;
  }
  if (rc != CURLE_OK) {
    out.line = fmt::format("asking {} for {}: {}", socketPath, path,
                           curlError[0] != '\0' ? curlError : curl_easy_strerror(rc));
    return out;
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  std::string_view first(body);
  // The line ends at the first CR or LF; with neither, the whole kept body is used. Example:
  // "holding\nsecond line\n" with 503 gives "503 holding".
  first = first.substr(0, first.find_first_of("\r\n"));
  out.answered = true;
  // An empty body leaves only the code, such as "500".
  out.line = first.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, first);
  // Only 200 exits 0; any other code, 204 included, gives 1.
  out.status = code == 200 ? 0 : 1;
  return out;
}

}  // namespace quellbar
