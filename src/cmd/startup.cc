/*
 * Runs the agent's start-up from the command line to process exit. runAgent registers the
 * program's and logging flags on one FlagSet, parses them, and checks the hold bounds. It then
 * either answers a -probe and exits, or goes on in a fixed order: it applies the logging
 * configuration, creates the interrupt context, logs the flags, checks the metrics address,
 * derives the node name and loads the cluster client configuration. Finally it hands an
 * AgentStartup to startAgent and waits for a stop signal. Every exit path ends through std::_Exit,
 * so no destructors run while tasks may still be working.
 */
#include "cmd/startup.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "cmd/agent.h"
#include "cmd/interrupt.h"
#include "cmd/probe.h"
#include "http/address.h"
#include "log/config.h"
#include "log/log.h"
#include "log/panic.h"

namespace quellbar {
namespace {

// After the stop signal, the process sleeps this long before releasing the interrupt context and
// exiting. Tasks are never joined.
constexpr std::chrono::seconds kGracePeriod{5};
// The kernel keeps what it queues in memory: a hold of a million packets is the most allowed.
constexpr int64_t kMaxHoldPackets = 1 << 20;

// Writes straight to fd 2 rather than through stdio, because std::_Exit does not flush stdio
// buffers. It retries on EINTR and resumes after short writes. On any other error or a zero-byte
// write it gives up silently, so the message may be cut short.
void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    // A signal interrupted the call before anything was written, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A short write is not an error: only the part not yet written is sent on the next pass.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Ends the process without running destructors: tasks may still be running, and nothing is
// to wait for them.
[[noreturn]] void exitProcess(int status) {
  // std::_Exit skips atexit handlers and buffered output, so the process logger must be flushed
  // here or its last lines are lost.
  flushProcessLog();
  std::_Exit(status);
}

// Same loop as writeStderr, but on fd 1. It carries the probe's answer, so scripts can read the
// answer apart from failure text.
void writeStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The probe mode: asks the agent, prints its answer's first line (or why none came) and
// returns the exit status.
int runProbe(const ProgramFlags& program) {
  // Only these two paths are accepted. Status 2 matches the status parseOrExit uses for other
  // command-line errors.
  if (program.probe != "/healthz" && program.probe != "/readyz") {
    writeStderr("invalid value \"" + program.probe +
                "\" for flag -probe: want /healthz or /readyz\n");
    return 2;
  }
  // An explicit -health-socket= turns the socket off, and a probe then has nothing to ask.
  if (program.healthSocket.empty()) {
    writeStderr("-probe needs a -health-socket to ask\n");
    return 2;
  }
  // The probe's status is passed through unchanged as the exit status. Whether it was answered
  // only decides where its line is printed.
  ProbeOutcome outcome = probeHealth(program.healthSocket, program.probe);
  // An answer goes to stdout bare; a failure reason goes to stderr, prefixed with the probed path,
  // for example "probe /readyz: <reason>".
  if (outcome.answered) {
    writeStdout(outcome.line + "\n");
  } else {
    writeStderr("probe " + program.probe + ": " + outcome.line + "\n");
  }
  return outcome.status;
}

// Matches the C locale's isspace: a space or \t, \n, \v, \f, \r (bytes 9 to 13). It takes a plain
// char, so bytes of 0x80 and above are simply not blanks, with no locale lookup.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Each field's current value is passed as its default, and the addX calls assign it back. So
// ProgramFlags' member initialisers are the defaults that usage() compares with zero() to print
// "(default …)".
void addProgramFlags(ProgramFlags& f, FlagSet& flags) {
  flags.addBool("fail-open", &f.failOpen, f.failOpen,
                "If set, don't drop packets if the controller is not running");
  flags.addBool("admin-network-policy", &f.adminNetworkPolicy, f.adminNetworkPolicy,
                "If set, enable Admin Network Policy API");
  flags.addBool("baseline-admin-network-policy", &f.baselineAdminNetworkPolicy,
                f.baselineAdminNetworkPolicy, "If set, enable Baseline Admin Network Policy API");
  flags.addBool("cluster-network-policy", &f.clusterNetworkPolicy, f.clusterNetworkPolicy,
                "If set, enable Cluster Network Policy API (v1alpha2)");
  flags.addInt("nfqueue-id", &f.nfqueueID, f.nfqueueID, "Number of the nfqueue used");
  flags.addString("metrics-bind-address", &f.metricsBindAddress, f.metricsBindAddress,
                  "The IP address and port for the metrics server to serve on");
  flags.addString("hostname-override", &f.hostnameOverride, f.hostnameOverride,
                  "If non-empty, will be used as the name of the Node that quellbar is running "
                  "on. If unset, the node name is assumed to be the same as the node's hostname.");
  flags.addBool("netfilter-bug-1766-fix", &f.netfilterBug1766Fix, f.netfilterBug1766Fix,
                "If set, process DNS packets on the PREROUTING hooks to avoid the race condition "
                "on the conntrack subsystem, not needed for kernels 6.12+ "
                "(https://bugzilla.netfilter.org/show_bug.cgi?id=1766)");
  flags.addBool("log-denied", &f.logDenied, f.logDenied,
                "If set, log every dropped connection with the policy that decided it");
  flags.addBool("dry-run", &f.dryRun, f.dryRun,
                "If set, treat every policy as in dry-run: drop nothing by policy, and log and "
                "count every connection a policy would drop");
  flags.addString("health-socket", &f.healthSocket, f.healthSocket,
                  "The Unix socket on which /healthz and /readyz are served for probes (its "
                  "folder is created if missing); empty for none");
  flags.addInt("hold-packets", &f.holdPackets, f.holdPackets,
               "At start, the most packets held unanswered while the caches sync when a table "
               "left by an earlier agent is in place; beyond it, packets get the default verdict");
  flags.addDuration("hold-timeout", &f.holdTimeout, f.holdTimeout,
                    "At start, the longest time packets are held while the caches sync; then "
                    "they get the default verdict");
  flags.addString("probe", &f.probe, f.probe,
                  "If set to /healthz or /readyz, ask the agent on -health-socket for it and "
                  "exit: 0 when it answers 200 within 1s, 1 otherwise");
}

// hostname() is called only when the override is empty, so a failing host lookup does not matter
// when an override is given. Example: "  Node-A \t" is trimmed to "Node-A", then lower-cased to
// "node-a".
Result<std::string> deriveNodeName(std::string_view hostnameOverride,
                                   const std::function<Result<std::string>()>& hostname) {
  std::string name(hostnameOverride);
  if (name.empty()) {
    auto h = hostname();
    // The error is wrapped with the prefix before its own text, giving for example "couldn't
    // determine hostname: gethostname: File name too long".
    if (!h) return h.error().wrap("couldn't determine hostname: {}");
    name = std::move(*h);
  }
  std::string_view s = name;
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  std::string out(s);
  // Only ASCII A–Z are lowered; every other byte, including multi-byte UTF-8, is kept as it is.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The check comes after trimming, so an override of only blanks fails here instead of falling
  // back to the host name.
  if (out.empty()) return Error(Code::kInvalidArgument, "empty hostname is invalid");
  return out;
}

// Any loader error is returned as it is. On success the content types are set on the loaded
// configuration before it is returned.
Result<RestConfig> loadAgentRestConfig() {
  auto config = inClusterConfig();
  if (!config) return config.error();
  // The accept list puts protobuf first and JSON second, so JSON is the fallback for requests that
  // cannot be answered in protobuf.
  config->acceptContentTypes = "application/vnd.corvane.protobuf,application/json";
  config->contentType = "application/vnd.corvane.protobuf";
  return config;
}

void runAgent(std::span<const std::string> args) {
  // A write to a pipe or socket whose reader went away (the log stream's, a metrics client's)
  // fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // 1, 2: the program's flags, then the logging configuration's.
  ProgramFlags program;
  // A single FlagSet holds both the program's and the logging flags. Their names must not collide,
  // because FlagSet::add aborts on a redefinition.
  FlagSet flags{std::string(kUsageHeader)};
  addProgramFlags(program, flags);
  LoggingConfig logging;
  addLoggingFlags(logging, flags);

  // 3
  flags.parseOrExit(args);
  // Example: -hold-packets=2000000 is above 1048576 (1 << 20) and ends the process with status 2,
  // before any logger output.
  if (program.holdPackets < 0 || program.holdPackets > kMaxHoldPackets) {
    writeStderr("invalid value \"" + std::to_string(program.holdPackets) +
                "\" for flag -hold-packets: want 0 to " + std::to_string(kMaxHoldPackets) + "\n");
    std::_Exit(2);
  }
  // parseDuration accepts signed text such as "-5s", so the sign is rejected here. A timeout of 0
  // is allowed.
  if (program.holdTimeout < std::chrono::nanoseconds(0)) {
    writeStderr("invalid value for flag -hold-timeout: want a duration of 0 or more\n");
    std::_Exit(2);
  }
  // A probe asks a running agent and ends: none of the agent's start-up runs.
  if (!program.probe.empty()) std::_Exit(runProbe(program));

  // 4: with write-through output the flusher has little to do, but a buffered output relies
  // on it.
  LogFlusher flusher(processLogger(), logging.flushFrequency);

  // 5
  if (Status st = validateAndApplyLoggingConfig(logging); !st) {
    // Logging could not be configured, so the reason goes raw to stderr rather than through the
    // logger, and the exit status is 1.
    writeStderr(st.error().message() + "\n");
    exitProcess(1);
  }

  // 6
  auto interrupt = InterruptContext::create();
  // Per startup.h, a fatal log line ends the process with status 255.
  if (!interrupt) processLogger().fatalf("can not watch for SIGINT: {}", interrupt.error());
  // Tasks see the stop request through the interrupt context's token, carried in ctx together with
  // the process logger.
  AgentStartup startup{.flags = program, .ctx = {(*interrupt)->token(), processLogger()}};
  // The lambda keeps a raw pointer to the context. That pointer stays valid only while `interrupt`
  // owns the context, that is, until the reset below.
  startup.stopSignal = [ic = interrupt->get()] { return ic->signal(); };
  const Logger& log = startup.ctx.log;

  // 7
  log.info("called", "args", flags.args());
  // Each flag's value after parsing is logged, in the FlagSet's iteration order, so the effective
  // configuration is on record.
  for (const FlagSet::Entry& e : flags.all()) log.info("flag", "name", e.name, "value", e.value);

  // 8
  if (auto hp = splitHostPort(program.metricsBindAddress); !hp) {
    // Only the split into host and port is checked; the result is not kept. The default ":9080"
    // passes, with an empty host.
    log.error(hp.error(), "parsing metrics bind address", "address", program.metricsBindAddress);
    exitProcess(1);
  }

  // 9
  auto nodeName = deriveNodeName(program.hostnameOverride);
  // fatalf ends the process, so the move out of *nodeName below only runs on success.
  if (!nodeName) {
    log.fatalf(
        "can not obtain the node name, use the hostname-override flag if you want to set it to "
        "a specific value: {}",
        nodeName.error());
  }
  startup.nodeName = std::move(*nodeName);

  // 10
  auto restConfig = loadAgentRestConfig();
  if (!restConfig) {
    writeStderr(restConfig.error().message() + "\n");
    // No in-cluster configuration exits with status 2, the same status as a command-line error.
    exitProcess(2);
  }
  startup.restConfig = std::move(*restConfig);

  // 11 to 17. Tasks run from here on: an exception (a thread the system cannot create, memory
  // exhausted) ends the process with a report, since unwinding would wait for the tasks to end
  // and they end only with SIGINT.
  try {
    // A status from startAgent ends the process at once with it. An empty optional means the tasks
    // are running, and the process goes on to wait for a signal.
    if (std::optional<int> status = startAgent(startup)) exitProcess(*status);
  } catch (...) {
    panicOnCurrentException(log);
  }

  // 18, 19
  (*interrupt)->wait();
  // Any signal other than SIGTERM is logged as "SIGINT".
  log.info("Stopping", "signal", (*interrupt)->signal() == SIGTERM ? "SIGTERM" : "SIGINT");
  // During the grace period the tasks keep running and can see the cancelled token.
  std::this_thread::sleep_for(kGracePeriod);
  // The interrupt context is released before exit. After this, the pointer captured in stopSignal
  // no longer points at a live object.
  interrupt->reset();
  exitProcess(0);
}

}  // namespace quellbar
