/*
 * Runs a test API server script as a child process and drives it over its HTTP control endpoint.
 * start spawns the script with stdin and stdout on pipes, waits for one READY line carrying the
 * API and control addresses, and gives the returned object the process, the stdin pipe and a
 * temporary directory, which its destructor releases. The other methods wrap control, which sends
 * one JSON request and maps the HTTP status to an error code; they differ only in path and body,
 * and the list readers parse the JSON arrays it returns.
 */
#include "apiserver/test_apiserver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/cptr.h"

// Handed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace quellbar::testing {
namespace {

using CurlPtr = CPtr<CURL, curl_easy_cleanup>;
using SlistPtr = CPtr<curl_slist, curl_slist_free_all>;

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and returns the
// full byte count, since any other count makes libcurl abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Reads one line from `fd` within `timeout`.
Result<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // One byte per poll, so nothing past the newline is consumed; the time left is recomputed each
  // pass, so EINTR and empty polls retry without extending the deadline.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error(Code::kTimeout, "test API server did not get ready");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::fromErrno(errno, "poll");
    if (r == 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is end of file: the child closed stdout or exited before writing a whole line.
    if (n <= 0) return Error(Code::kUnavailable, "test API server exited before it was ready");
    if (c == '\n') return line;
    line += c;
  }
}

// The value of key=value in a space-separated line, up to the next space or the end: in "READY
// api=A control=C", key api gives A; "" when the key is absent.
std::string field(std::string_view line, std::string_view key) {
  std::string k = std::string(key) + "=";
  size_t pos = line.find(k);
  if (pos == std::string_view::npos) return "";
  size_t end = line.find(' ', pos);
  return std::string(line.substr(pos + k.size(), end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : end - pos - k.size()));
}

// Reads the top-level integer resourceVersion of a control answer; a value of another type fails
// the get and counts as missing.
Result<int64_t> resourceVersionOf(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc) != simdjson::SUCCESS) {
    return Error(Code::kInvalidArgument, "control answer is not JSON: " + body);
  }
  int64_t rv = 0;
  if (doc["resourceVersion"].get(rv) != simdjson::SUCCESS) {
    return Error(Code::kInvalidArgument, "control answer has no resourceVersion: " + body);
  }
  return rv;
}

}  // namespace

Result<std::unique_ptr<TestApiServer>> TestApiServer::start(TestApiServerOptions options) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "quellbar-apiserver-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so tmpl becomes the new directory's path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::fromErrno(errno, "mkdtemp");
  // From here server owns the directory, and later the child and the stdin pipe, so any early
  // return below destroys server and its destructor removes the directory and, once pid_ is set,
  // stops the child.
  auto server = std::unique_ptr<TestApiServer>(new TestApiServer());
  server->dir_ = tmpl;

  std::vector<std::string> args = {"/usr/bin/python3",
                                   QUELLBAR_APISERVER_SCRIPT,
                                   "--dir",
                                   server->dir_,
                                   "--listen",
                                   options.listen,
                                   "--history",
                                   std::to_string(options.history),
                                   "--bookmark-interval",
                                   fmt::format("{}", options.bookmarkInterval),
                                   "--exit-on-stdin-eof"};
  for (const auto& san : options.extraSans) {
    args.push_back("--san");
    args.push_back(san);
  }
  if (options.verbose) args.push_back("--verbose");
  // argv points into args, which must outlive the spawn; the trailing null ends the list as
  // posix_spawn requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // in carries the parent's writes to the child's stdin, out the child's stdout back; O_CLOEXEC
  // keeps the parent's ends out of the child, while the dup2 copies onto 0 and 1 are made without
  // that flag.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Error::fromErrno(errno, "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent drops the child's pipe ends right after the spawn, so reading out[0] reports end of
  // file once the child exits, and the child's stdin ends once stdinFd_ is closed.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // posix_spawn returns the error number instead of setting errno, hence rc here.
    return Error::fromErrno(rc, "starting the test API server");
  }
  server->pid_ = pid;
  server->stdinFd_ = in[1];
  // Waits up to 60 seconds for the first line; the read end is closed right after, so nothing more
  // from the child's stdout is read.
  auto line = readLine(out[0], std::chrono::seconds(60));
  ::close(out[0]);
  if (!line) return line.error();
  // The first line must start with "READY "; its api and control fields become url_ and
  // controlUrl_, or "" when a field is missing.
  if (!line->starts_with("READY ")) {
    return Error(Code::kInternal, "unexpected line from the test API server: " + *line);
  }
  server->url_ = field(*line, "api");
  server->controlUrl_ = field(*line, "control");
  return server;
}

// Closes the child's stdin first, then sends SIGTERM and reaps it, retrying waitpid on EINTR;
// remove_all takes an error_code so a failed delete does not throw from the destructor.
TestApiServer::~TestApiServer() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Client settings for the API address with the server's CA and token files, a 5 second connect
// limit and a 10 second stall limit.
RestConfig TestApiServer::restConfig() const {
  RestConfig c;
  c.host = url_;
  c.caFile = caFile();
  c.tokenFile = tokenFile();
  c.connectTimeout = std::chrono::seconds(5);
  c.stallTimeout = std::chrono::seconds(10);
  return c;
}

// Sends one request to controlUrl_/control/path and returns the answer body. A transport failure
// is kUnavailable; a status outside 200 to 299 maps 404 to kNotFound, 409 to kAlreadyExists and
// anything else to kInvalidArgument, with the body in the message.
Result<std::string> TestApiServer::control(std::string_view method, std::string_view path,
                                           std::string_view body) {
  CurlPtr curl(curl_easy_init());
  if (!curl) return Error(Code::kInternal, "curl_easy_init failed");
  std::string url = controlUrl_ + "/control/" + std::string(path);
  std::string m(method);
  std::string answer;
  SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl's timeouts from relying on signals.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 300L);
  // GET and DELETE send no body; for the others the explicit size lets body be a string_view
  // without a terminating null, read by libcurl in place during perform while body is still alive.
  if (method != "GET" && method != "DELETE") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    return Error::format(Code::kUnavailable, "{} {}: {}", method, url, curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    Code code = status == 404   ? Code::kNotFound
                : status == 409 ? Code::kAlreadyExists
                                : Code::kInvalidArgument;
    return Error::format(code, "{} {}: HTTP {}: {}", method, url, status, answer);
  }
  return answer;
}

// create POSTs and update PUTs to objects/kind, apply POSTs to objects/kind/apply; remove DELETEs
// objects/kind/key, with key as namespace/name in the tests.
Result<std::string> TestApiServer::create(std::string_view kind, std::string_view json) {
  return control("POST", "objects/" + std::string(kind), json);
}

Result<std::string> TestApiServer::update(std::string_view kind, std::string_view json) {
  return control("PUT", "objects/" + std::string(kind), json);
}

Result<std::string> TestApiServer::apply(std::string_view kind, std::string_view json) {
  return control("POST", "objects/" + std::string(kind) + "/apply", json);
}

// Keeps only success or the error, discarding the answer body.
Status TestApiServer::remove(std::string_view kind, std::string_view key) {
  auto r = control("DELETE", "objects/" + std::string(kind) + "/" + std::string(key));
  if (!r) return r.error();
  return okStatus();
}

Result<std::string> TestApiServer::objects(std::string_view kind) {
  return control("GET", "objects/" + std::string(kind));
}

// Fills GeneratedPods from four values and leaves the other members at their defaults.
Result<int64_t> TestApiServer::generatePods(int count, int namespaces, int nodes,
                                            std::string_view prefix) {
  return generatePods(GeneratedPods{
      .count = count, .namespaces = namespaces, .nodes = nodes, .prefix = std::string(prefix)});
}

// String members go through jsonString so quotes or control characters in the prefix or node name
// keep the body valid JSON; returns the resourceVersion the answer carries.
Result<int64_t> TestApiServer::generatePods(const GeneratedPods& spec) {
  auto r = control(
      "POST", "generate",
      fmt::format(R"({{"count":{},"namespaces":{},"nodes":{},"prefix":{},"first":{},"node":{}}})",
                  spec.count, spec.namespaces, spec.nodes, jsonString(spec.prefix), spec.first,
                  jsonString(spec.nodeName)));
  if (!r) return r.error();
  return resourceVersionOf(*r);
}

// Posts limit and gzip to prerender and returns the answer's pages count, narrowed to int.
Result<int> TestApiServer::prerenderLists(int limit, bool gzip) {
  auto r = control("POST", "prerender",
                   fmt::format(R"({{"limit":{},"gzip":{}}})", limit, gzip ? "true" : "false"));
  if (!r) return r.error();
  simdjson::dom::parser parser;
  int64_t pages = 0;
  if (parser.parse(*r)["pages"].get(pages) != simdjson::SUCCESS) {
    return Error(Code::kInvalidArgument, "control answer without pages: " + *r);
  }
  return static_cast<int>(pages);
}

// The server's current resourceVersion, read from GET state.
Result<int64_t> TestApiServer::resourceVersion() {
  auto r = control("GET", "state");
  if (!r) return r.error();
  return resourceVersionOf(*r);
}

namespace {
// Turns a control result into a Status, dropping the answer body; the fault and setup calls below
// rely on it.
Status asStatus(const Result<std::string>& r) {
  if (!r) return r.error();
  return okStatus();
}
}  // namespace

Status TestApiServer::dropWatches() { return asStatus(control("POST", "faults/drop-watches")); }

Status TestApiServer::expireHistory(bool asStatusAnswer) {
  return asStatus(
      control("POST", "faults/expire-history", asStatusAnswer ? R"({"status":true})" : "{}"));
}

Status TestApiServer::failRequests(int code, int count) {
  return asStatus(
      control("POST", "faults/errors", fmt::format(R"({{"code":{},"count":{}}})", code, count)));
}

// Durations go out as fractional seconds: 1500 ms becomes 1.5.
Status TestApiServer::failRequestsFor(int code, std::chrono::milliseconds duration) {
  return asStatus(control("POST", "faults/errors",
                          fmt::format(R"({{"code":{},"seconds":{}}})", code,
                                      static_cast<double>(duration.count()) / 1000.0)));
}

Status TestApiServer::stall(std::chrono::milliseconds duration) {
  return asStatus(
      control("POST", "faults/stall",
              fmt::format(R"({{"seconds":{}}})", static_cast<double>(duration.count()) / 1000.0)));
}

Status TestApiServer::answerProtobuf(bool enabled) {
  return asStatus(
      control("POST", "faults/protobuf", enabled ? R"({"enabled":true})" : R"({"enabled":false})"));
}

Status TestApiServer::clearFaults() { return asStatus(control("POST", "faults/clear")); }

// kind and line are both escaped by jsonString, so a line that is itself JSON arrives as one
// string member.
Status TestApiServer::injectWatchLine(std::string_view kind, std::string_view line) {
  return asStatus(
      control("POST", "inject",
              fmt::format(R"({{"kind":{},"line":{}}})", jsonString(kind), jsonString(line))));
}

Status TestApiServer::sendBookmark() { return asStatus(control("POST", "bookmark")); }

Status TestApiServer::setServerToken(std::string_view token) {
  return asStatus(control("POST", "token", fmt::format(R"({{"token":{}}})", jsonString(token))));
}

// Writes token and a newline to tokenFile().new, then renames it over tokenFile(), replacing the
// file in one step so a reader sees the old token or the new one. The inner block closes the
// stream before the rename.
Status TestApiServer::writeTokenFile(std::string_view token) {
  std::string tmp = tokenFile() + ".new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << token << "\n";
    if (!f) return Error(Code::kSystem, "cannot write " + tmp);
  }
  if (::rename(tmp.c_str(), tokenFile().c_str()) != 0) {
    return Error::fromErrno(errno, "rename " + tmp);
  }
  return okStatus();
}

// The count of watchers the server reports for kind, narrowed to int.
Result<int> TestApiServer::watchers(std::string_view kind) {
  auto r = control("GET", "watchers/" + std::string(kind));
  if (!r) return r.error();
  simdjson::dom::parser parser;
  int64_t n = 0;
  if (parser.parse(*r)["watchers"].get(n) != simdjson::SUCCESS) {
    return Error(Code::kInvalidArgument, "control answer without watchers: " + *r);
  }
  return static_cast<int>(n);
}

// Polls watchers every 5 ms until at least n are reported. The count is checked before the
// deadline, so a zero timeout still makes one query; an error from watchers ends the wait at once.
Status TestApiServer::waitForWatchers(std::string_view kind, int n,
                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto w = watchers(kind);
    if (!w) return w.error();
    if (*w >= n) return okStatus();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::format(Code::kTimeout, "{} watchers of {} after {} ms, wanted {}", *w, kind,
                           timeout.count(), n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::string> TestApiServer::events() { return control("GET", "events"); }

Result<std::string> TestApiServer::requests() { return control("GET", "requests"); }

Status TestApiServer::clearRequests() { return asStatus(control("POST", "requests/clear")); }

// The first name=value pair in query, percent-decoded with + as a space: for query "x=a%2Bb+c",
// name x gives "a+b c". A % not followed by two hex digits stays as is; a missing name or a pair
// without = gives "".
std::string ApiRequest::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      unsigned byte = 0;
      // i + 2 < raw.size() requires both hex digits to exist, and from_chars must consume exactly
      // those two.
      if (raw[i] == '%' && i + 2 < raw.size() &&
          std::from_chars(raw.data() + i + 1, raw.data() + i + 3, byte, 16).ptr ==
              raw.data() + i + 3) {
        out += static_cast<char>(byte);
        i += 2;
      } else {
        out += raw[i] == '+' ? ' ' : raw[i];
      }
    }
    return out;
  }
  return "";
}

namespace {

// A string member of e, or "" when the member is missing or not a string.
std::string stringField(simdjson::dom::element e, const char* key) {
  std::string_view v;
  return e[key].get(v) == simdjson::SUCCESS ? std::string(v) : std::string();
}

}  // namespace

// Each item's event member is serialized back to JSON text; a missing namespace or contentType
// reads as "".
Result<std::vector<PostedEvent>> TestApiServer::postedEvents() {
  auto r = events();
  if (!r) return r.error();
  simdjson::dom::parser parser;
  simdjson::dom::array items;
  if (parser.parse(*r).get(items) != simdjson::SUCCESS) {
    return Error(Code::kInvalidArgument, "events answer is not a JSON array");
  }
  std::vector<PostedEvent> out;
  for (simdjson::dom::element item : items) {
    PostedEvent e;
    e.namespace_ = stringField(item, "namespace");
    e.contentType = stringField(item, "contentType");
    e.json = simdjson::to_string(item["event"]);
    out.push_back(std::move(e));
  }
  return out;
}

// authorized and status are set only when present with the right type, so otherwise ApiRequest's
// own defaults remain.
Result<std::vector<ApiRequest>> TestApiServer::requestLog() {
  auto r = requests();
  if (!r) return r.error();
  simdjson::dom::parser parser;
  simdjson::dom::array items;
  if (parser.parse(*r).get(items) != simdjson::SUCCESS) {
    return Error(Code::kInvalidArgument, "requests answer is not a JSON array");
  }
  std::vector<ApiRequest> out;
  for (simdjson::dom::element item : items) {
    ApiRequest q;
    q.method = stringField(item, "method");
    q.path = stringField(item, "path");
    q.query = stringField(item, "query");
    q.accept = stringField(item, "accept");
    q.userAgent = stringField(item, "userAgent");
    q.contentType = stringField(item, "contentType");
    bool authorized = false;
    if (item["authorized"].get(authorized) == simdjson::SUCCESS) q.authorized = authorized;
    int64_t status = 0;
    if (item["status"].get(status) == simdjson::SUCCESS) q.status = static_cast<int>(status);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace quellbar::testing
