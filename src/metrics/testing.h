#pragma once
// Test helpers that check an exposition with the real Prometheus tools: promtool's linter
// (package prometheus) and the Python client's text parser (python3-prometheus-client).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace quellbar::testing {

struct CommandResult {
  int status = -1;     // exit status; -1 when it could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh, `input` on its standard input.
inline CommandResult runCommand(const std::string& command, std::string_view input) {
  char path[] = "/tmp/quellbar-input-XXXXXX";
  int fd = mkstemp(path);
  CommandResult result;
  if (fd < 0) return result;
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
  FILE* p = popen((command + " <" + path + " 2>&1").c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
    int rc = pclose(p);
    result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  unlink(path);
  return result;
}

// promtool check metrics: status 0 for a clean exposition, 3 with lint findings (one per
// line of output, "<metric> <problem>"), 1 when it does not parse.
inline CommandResult promtoolCheckMetrics(std::string_view exposition) {
  return runCommand("promtool check metrics", exposition);
}

// Parses an exposition with prometheus_client's text parser, read from `url` or, when that is
// empty, from the input. Output, one line each: "content-type <value>" (for a url),
// "family <name> <type> <repr(help)>" and "sample <name> <k='v',...> <repr(value)>" with the
// labels sorted by name. A parse error ends in a traceback and a non-zero status.
inline CommandResult parseWithPrometheusClient(std::string_view exposition,
                                               const std::string& url = "") {
  static const char* kScript = R"(
import sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
if len(sys.argv) > 1:
    with urllib.request.urlopen(sys.argv[1]) as r:
        print('content-type', r.headers['Content-Type'])
        body = r.read().decode('utf-8')
else:
    body = sys.stdin.read()
for fam in text_string_to_metric_families(body):
    print('family', fam.name, fam.type, repr(fam.documentation))
    for s in fam.samples:
        labels = ','.join('%s=%r' % (k, v) for k, v in sorted(s.labels.items()))
        print('sample', s.name, labels, repr(s.value))
)";
  char path[] = "/tmp/quellbar-parse-XXXXXX.py";
  int fd = mkstemps(path, 3);
  if (fd < 0) return {};
  std::string_view script(kScript);
  if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    close(fd);
    unlink(path);
    return {};
  }
  close(fd);
  CommandResult r = runCommand("/usr/bin/python3 " + std::string(path) + " " + url, exposition);
  unlink(path);
  return r;
}

}  // namespace quellbar::testing
