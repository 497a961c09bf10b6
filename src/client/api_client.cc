#include "client/api_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/cptr.h"

namespace quellbar {
namespace {

// Upper bounds on what one answer may hold, so that a broken server cannot eat the memory.
constexpr size_t kMaxBody = size_t{1} << 30;   // a list page or an error answer
constexpr size_t kMaxLine = size_t{64} << 20;  // one watch event
constexpr size_t kMaxTokenFile = size_t{1} << 20;
constexpr auto kTokenMaxAge = std::chrono::minutes(1);
constexpr std::string_view kJsonType = "application/json";

// Dead peers: keep-alive probes start after kKeepAliveIdle without traffic and follow every
// kKeepAliveInterval; the connection ends when kKeepAliveProbes go unanswered, or when sent
// data (a request, a probe) stays unacknowledged for kUserTimeout, whichever comes first.
constexpr auto kKeepAliveIdle = std::chrono::seconds(15);
constexpr auto kKeepAliveInterval = std::chrono::seconds(5);
constexpr int kKeepAliveProbes = 3;
constexpr auto kUserTimeout = std::chrono::seconds(30);

// CURLOPT_SOCKOPTFUNCTION: the options that libcurl has no setting for. A failure leaves
// the kernel's defaults, which still end a dead connection, only much later.
int setDeadPeerOptions(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const int probes = kKeepAliveProbes;
  const unsigned int userTimeoutMs = static_cast<unsigned int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kUserTimeout).count());
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
  return CURL_SOCKOPT_OK;
}

using CurlEasyPtr = CPtr<CURL, curl_easy_cleanup>;
using CurlMultiPtr = CPtr<CURLM, curl_multi_cleanup>;
using CurlSlistPtr = CPtr<curl_slist, curl_slist_free_all>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "application/json", "Application/JSON; charset=utf-8": the media type before any parameter.
bool isJsonType(std::string_view contentType) {
  std::string_view media = trim(contentType.substr(0, contentType.find(';')));
  return media.size() == kJsonType.size() &&
         std::equal(media.begin(), media.end(), kJsonType.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

Code codeForStatus(long status) {
  switch (status) {
    case 401:
      return Code::kUnauthorized;
    case 404:
      return Code::kNotFound;
    case 410:
      return Code::kGone;
    case 408:
    case 429:
      return Code::kUnavailable;
    default:
      break;
  }
  if (status >= 500) return Code::kUnavailable;
  return Code::kFailedPrecondition;
}

// Percent-encodes everything but the unreserved characters of a URI.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// At most `n` bytes of `s`, with anything unprintable replaced, for an error text.
std::string printable(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  for (char& c : out) {
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  }
  if (s.size() > n) out += "...";
  return out;
}

Result<BearerToken> readTokenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "reading token file " + path);
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::fromErrno(errno, "reading token file " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxTokenFile) {
      ::close(fd);
      return Error::format(Code::kInvalidArgument, "token file {} is larger than {} bytes", path,
                           kMaxTokenFile);
    }
  }
  ::close(fd);
  std::string_view token = trim(data);
  if (token.empty()) return Error::format(Code::kUnauthorized, "token file {} is empty", path);
  return BearerToken(std::string(token));
}

}  // namespace

std::string_view collectionPath(Kind kind) {
  switch (kind) {
    case Kind::kPod:
      return "/api/v1/pods";
    case Kind::kNamespace:
      return "/api/v1/namespaces";
    case Kind::kNode:
      return "/api/v1/nodes";
    case Kind::kNetworkPolicy:
      return "/apis/networking.corvane.io/v1/networkpolicies";
    case Kind::kAdminNetworkPolicy:
      return "/apis/policy.networking.corvane.io/v1alpha1/adminnetworkpolicies";
    case Kind::kBaselineAdminNetworkPolicy:
      return "/apis/policy.networking.corvane.io/v1alpha1/baselineadminnetworkpolicies";
    case Kind::kClusterNetworkPolicy:
      return "/apis/policy.networking.corvane.io/v1alpha2/clusternetworkpolicies";
  }
  return "/";
}

// ---- token ----------------------------------------------------------------------------------

// The bearer token in memory and when it was read. Thread-safe.
class ApiClient::TokenSource {
 public:
  static Result<std::unique_ptr<TokenSource>> open(std::string path, Clock& clock) {
    auto token = readTokenFile(path);
    if (!token) return token.error();
    auto src = std::unique_ptr<TokenSource>(new TokenSource(std::move(path), clock));
    MutexLock lock(src->mu_);
    src->token_ = std::move(*token);
    src->readAt_ = clock.now();
    return src;
  }

  // The token, read again first when the copy is a minute old. A failed re-read keeps the
  // old token: the file may be in the middle of being replaced.
  BearerToken current() {
    MutexLock lock(mu_);
    if (clock_.now() - readAt_ >= kTokenMaxAge) reloadLocked();
    return token_;
  }

  // Reads the file now. True when the token changed.
  bool reload() {
    MutexLock lock(mu_);
    return reloadLocked();
  }

 private:
  TokenSource(std::string path, Clock& clock) : path_(std::move(path)), clock_(clock) {}

  bool reloadLocked() REQUIRES(mu_) {
    readAt_ = clock_.now();
    auto token = readTokenFile(path_);
    if (!token || *token == token_) return false;
    token_ = std::move(*token);
    return true;
  }

  const std::string path_;
  Clock& clock_;
  Mutex mu_;
  BearerToken token_ GUARDED_BY(mu_);
  Clock::TimePoint readAt_ GUARDED_BY(mu_);
};

// ---- one transfer ---------------------------------------------------------------------------

struct ApiClient::Transfer {
  // Set by the caller. With onLine, a 200 answer is handed over line by line; returning false
  // ends the transfer.
  std::function<bool(std::string_view)> onLine;
  // Set by the caller. Without onLine, called with the body so far as a 200 answer arrives.
  std::function<void(std::string_view)> onBody;
  bool watch = false;
  std::chrono::seconds watchTimeout{0};

  // The answer.
  long status = 0;
  std::string contentType;
  std::string body;      // the whole answer, or the unfinished last line of a stream
  bool started = false;  // the first byte of the body has arrived
  bool headerSeen = false;
  bool wrongType = false;       // a 2xx answer that is not JSON; aborted
  bool tooLarge = false;        // aborted
  bool handlerStopped = false;  // onLine returned false; aborted
  std::exception_ptr exception;
  std::chrono::steady_clock::time_point lastActivity;

  void resetAnswer() {
    status = 0;
    contentType.clear();
    body.clear();
    started = headerSeen = wrongType = tooLarge = handlerStopped = false;
    exception = nullptr;
  }

  // Passes every complete line in body to onLine and keeps the rest.
  bool deliverLines() {
    size_t start = 0;
    while (true) {
      size_t nl = body.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(body.data() + start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (trim(line).empty()) continue;
      if (!onLine(line)) {
        handlerStopped = true;
        return false;
      }
    }
    body.erase(0, start);
    if (body.size() > kMaxLine) {
      tooLarge = true;
      return false;
    }
    return true;
  }

  static size_t onHeader(char*, size_t size, size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    t.headerSeen = true;
    t.lastActivity = std::chrono::steady_clock::now();
    return size * n;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    size_t len = size * n;
    t.lastActivity = std::chrono::steady_clock::now();
    try {
      if (!t.started) {
        t.started = true;
        CURL* easy = t.easy;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
        const char* ct = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct);
        t.contentType = ct ? ct : "";
        if (t.status >= 200 && t.status < 300 && !isJsonType(t.contentType)) {
          t.wrongType = true;
          return 0;
        }
      }
      if (t.body.size() + len > kMaxBody) {
        t.tooLarge = true;
        return 0;
      }
      t.body.append(data, len);
      if (t.onLine && t.status == 200 && !t.deliverLines()) return 0;
      if (t.onBody && !t.onLine && t.status == 200) t.onBody(t.body);
    } catch (...) {
      t.exception = std::current_exception();
      return 0;
    }
    return len;
  }

  CURL* easy = nullptr;
};

// ---- one connection -------------------------------------------------------------------------

// A curl easy handle inside a multi handle of its own. The multi handle keeps the connection
// open between requests, and lets a stop request wake a transfer that waits for the network.
// Used by one thread at a time.
class ApiClient::Connection {
 public:
  static std::unique_ptr<Connection> make() {
    CurlMultiPtr multi(curl_multi_init());
    CurlEasyPtr easy(curl_easy_init());
    if (!multi || !easy) return nullptr;
    auto c = std::unique_ptr<Connection>(new Connection());
    c->multi_ = std::move(multi);
    c->easy_ = std::move(easy);
    return c;
  }

  // Runs one request to its end, to a stop request, or to a time-out. An error means no
  // complete answer arrived (the answer's status is in t.status when headers did arrive).
  Status run(const std::string& url, curl_slist* headers, std::string_view method,
             std::string_view body, Transfer& t, const RestConfig& config, std::stop_token stop) {
    CURL* easy = easy_.get();
    curl_easy_reset(easy);  // keeps the open connections and TLS sessions
    errbuf_[0] = '\0';
    t.easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_CAINFO, config.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    // The bundle may be replaced while the agent runs; read it again at least once a minute.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 60L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, config.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    // A connection that silently stops carrying packets (a failed-over server, lost NAT state)
    // must fail, so that a watch on it is opened again: keep-alive probes after 15 s without
    // traffic, and the socket options below end the connection about 30 s after the peer
    // last answered. A healthy peer answers the probes, so a quiet watch is never cut.
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdle.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &setDeadPeerOptions);
    if (!t.watch) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    } else if (method != "GET") {
      std::string m(method);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());  // copied by curl
      if (!body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      }
    }

    CURLM* multi = multi_.get();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      return Error(Code::kInternal, "curl_multi_add_handle failed");
    }
    struct Detach {
      CURLM* multi;
      CURL* easy;
      ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy};
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

    using SteadyClock = std::chrono::steady_clock;
    const auto start = SteadyClock::now();
    t.lastActivity = start;
    const auto stall = std::chrono::duration_cast<SteadyClock::duration>(config.stallTimeout);
    bool watchOver = false;
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        return Error::format(Code::kInternal, "curl_multi_perform: {}", curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (stop.stop_requested()) return Error(Code::kCanceled, "request canceled");
      auto now = SteadyClock::now();
      SteadyClock::time_point deadline;
      if (t.watch && t.headerSeen) {
        // A watch may rightly stay quiet until its own time-out; past that, and a grace
        // period, the server is gone.
        deadline = start + t.watchTimeout + stall;
        if (now >= deadline) {
          watchOver = true;
          break;
        }
      } else {
        deadline = t.lastActivity + stall;
        if (now >= deadline) {
          return Error::format(Code::kUnavailable, "{} {}: no answer for {} ms", method, url,
                               config.stallTimeout.count());
        }
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      int waitMs = static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 1, 1000));
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    if (t.exception) std::rethrow_exception(t.exception);
    if (stop.stop_requested()) return Error(Code::kCanceled, "request canceled");
    if (watchOver) {
      return Error::format(Code::kTimeout, "{} {}: stream went past its time-out", method, url);
    }

    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    // Headers of an answer without a body (an empty 200, a 401 without text) are read here.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
    if (!t.started) {
      const char* ct = nullptr;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct);
      t.contentType = ct ? ct : "";
    }
    if (result == CURLE_OK) return okStatus();
    if (result == CURLE_WRITE_ERROR && (t.wrongType || t.handlerStopped)) return okStatus();
    if (t.tooLarge) {
      return Error::format(Code::kInvalidArgument, "{} {}: answer too large", method, url);
    }
    std::string_view detail = errbuf_[0] ? std::string_view(errbuf_) : curl_easy_strerror(result);
    return Error::format(Code::kUnavailable, "{} {}: {}", method, url, trim(detail));
  }

 private:
  Connection() = default;
  CurlMultiPtr multi_;
  CurlEasyPtr easy_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// ---- the client -----------------------------------------------------------------------------

Result<std::shared_ptr<ApiClient>> ApiClient::create(const RestConfig& config, Logger log,
                                                     Clock& clock) {
  if (!config.host.starts_with("https://") || config.host.size() <= 8) {
    return Error::format(Code::kInvalidArgument, "API server address {:?} is not an https URL",
                         config.host);
  }
  if (config.caFile.empty()) {
    return Error(Code::kInvalidArgument, "no CA bundle to verify the API server with");
  }
  auto tokens = TokenSource::open(config.tokenFile, clock);
  if (!tokens) return tokens.error();
  globalInit();
  return std::shared_ptr<ApiClient>(
      new ApiClient(config, std::move(log), clock, std::move(*tokens)));
}

ApiClient::ApiClient(const RestConfig& config, Logger log, Clock& clock,
                     std::unique_ptr<TokenSource> tokens)
    : config_(config), log_(std::move(log)), clock_(clock), tokens_(std::move(tokens)) {
  while (!config_.host.empty() && config_.host.back() == '/') config_.host.pop_back();
}

ApiClient::~ApiClient() = default;

std::unique_ptr<ApiClient::Connection> ApiClient::takeConnection() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return Connection::make();
}

void ApiClient::returnConnection(std::unique_ptr<Connection> conn) {
  MutexLock lock(mu_);
  if (idle_.size() < 4) idle_.push_back(std::move(conn));
}

Status ApiClient::perform(std::string_view method, std::string_view path, std::string_view body,
                          std::string_view contentType, Transfer& t, std::stop_token stop) {
  auto conn = takeConnection();
  if (!conn) return Error(Code::kInternal, "cannot create a curl handle");
  const std::string url = config_.host + std::string(path);
  if (contentType.empty() && !body.empty()) contentType = config_.contentType;
  bool authRetried = false;
  while (true) {
    const bool jsonOnly = jsonOnly_.load();
    CurlSlistPtr headers;
    auto add = [&headers](const std::string& h) {
      curl_slist* l = curl_slist_append(headers.get(), h.c_str());
      if (l != nullptr) {
        (void)headers.release();
        headers.reset(l);
      }
      return l != nullptr;
    };
    {
      // The only place the token leaves its wrapper: straight into the request headers.
      BearerToken token = tokens_->current();
      bool ok =
          add("Authorization: Bearer " + token.reveal()) &&
          add("Accept: " + (jsonOnly ? std::string(kJsonType) : config_.acceptContentTypes)) &&
          add("Expect:") &&
          (contentType.empty() || add("Content-Type: " + std::string(contentType)));
      if (!ok) return Error(Code::kInternal, "cannot build request headers");
    }
    t.resetAnswer();
    Status s = conn->run(url, headers.get(), method, body, t, config_, stop);
    if (!s) return s;  // the connection may be half-used: it is dropped, not pooled
    if (t.status == 401 && !authRetried) {
      authRetried = true;
      if (tokens_->reload()) continue;
    }
    if (t.wrongType) {
      if (jsonOnly) {
        return Error::format(Code::kInvalidArgument,
                             "{} {}: answer in content type {:?}, which cannot be decoded", method,
                             path, t.contentType);
      }
      if (!jsonOnly_.exchange(true)) {
        log_.info(
            "The server answered in a content type that cannot be decoded; falling back "
            "to JSON",
            "contentType", t.contentType, "path", path);
      }
      continue;
    }
    break;
  }
  returnConnection(std::move(conn));
  return okStatus();
}

namespace {

Error statusError(std::string_view method, std::string_view path, long status,
                  std::string_view body) {
  std::string detail;
  if (auto st = decodeStatus(body); st && !st->message.empty()) {
    detail = printable(st->message, 512);
  } else {
    detail = printable(trim(body), 200);
  }
  return Error::format(codeForStatus(status), "{} {}: HTTP {}{}{}", method, path, status,
                       detail.empty() ? "" : ": ", detail);
}

}  // namespace

Result<ApiResponse> ApiClient::request(std::string_view method, std::string_view path,
                                       std::string_view body, std::string_view contentType,
                                       std::stop_token stop) {
  Transfer t;
  if (Status s = perform(method, path, body, contentType, t, stop); !s) return s.error();
  if (t.status < 200 || t.status >= 300) return statusError(method, path, t.status, t.body);
  return ApiResponse{t.status, std::move(t.contentType), std::move(t.body)};
}

namespace {

// The threads that decode a list's pages. Decoding 100,000 pods takes longer than fetching
// or storing them; two share it so that it no longer holds up the list.
constexpr size_t kListDecoders = 2;
// The threads that fetch a list's pages, each on a connection of its own: the next page is
// asked for as soon as the head of the one before has arrived, so that a server sends two
// pages at a time.
constexpr size_t kListFetchers = 2;

// One stage of a list's pipeline handing items of type T to the next: at most kAhead wait.
// The producing side ends it after its last item or with an error (a failed request, a page
// that does not decode, an exception), which the consuming side gets once it has taken the
// items before; the consuming side may close it to give up.
template <class T>
class Pipe {
 public:
  static constexpr size_t kAhead = 2;

  // The producing side. False once the consuming side has given up or `stop` is requested.
  bool waitForRoom(std::stop_token stop) {
    MutexLock lock(mu_);
    cv_.wait(mu_, stop, [this]() REQUIRES(mu_) { return closed_ || items_.size() < kAhead; });
    return !closed_ && !stop.stop_requested();
  }
  void put(T item) {
    {
      MutexLock lock(mu_);
      items_.push_back(std::move(item));
      ++count_;
    }
    cv_.notify_all();
  }
  void end(std::optional<Error> error, std::exception_ptr exception = nullptr) {
    {
      MutexLock lock(mu_);
      ended_ = true;
      error_ = std::move(error);
      exception_ = std::move(exception);
    }
    cv_.notify_all();
  }

  // The consuming side: the next item, or nullopt once the producing side ended without one.
  std::optional<T> take() {
    MutexLock lock(mu_);
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return !items_.empty() || ended_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Why the producing side ended (nullopt: after its last item); rethrows its exception.
  std::optional<Error> error() {
    MutexLock lock(mu_);
    if (exception_) std::rethrow_exception(exception_);
    return error_;
  }
  // How many items were put in all.
  uint64_t count() {
    MutexLock lock(mu_);
    return count_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  uint64_t count_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<Error> error_ GUARDED_BY(mu_);
  std::exception_ptr exception_ GUARDED_BY(mu_);
};

// The last stage of a list's pipeline: items numbered 0, 1, 2, ... that several producers
// finish out of order are taken in order, and only items less than kAhead beyond the next one
// to be taken are made. A producer that fails names the number of the item it could not make; the
// consuming side gets that failure once it has taken every item before it. The consuming side may
// close the pipe to give up.
template <class T>
class OrderedPipe {
 public:
  static constexpr uint64_t kAhead = 4;

  // A producer about to make item `seq`. False once the consuming side has given up or `stop`
  // is requested. The item the consumer waits for always has room, so producers that hold
  // the items just after it cannot keep it out.
  bool waitForRoom(uint64_t seq, std::stop_token stop) {
    MutexLock lock(mu_);
    cv_.wait(mu_, stop, [this, seq]() REQUIRES(mu_) { return closed_ || seq < next_ + kAhead; });
    return !closed_ && !stop.stop_requested();
  }
  void put(uint64_t seq, T item) {
    {
      MutexLock lock(mu_);
      items_.emplace(seq, std::move(item));
    }
    cv_.notify_all();
  }
  // Item `seq` will not come, for `error` or `exception`; nor will any after it. The earliest
  // failure counts.
  void fail(uint64_t seq, std::optional<Error> error, std::exception_ptr exception = nullptr) {
    {
      MutexLock lock(mu_);
      if (seq < failedAt_) {
        failedAt_ = seq;
        error_ = std::move(error);
        exception_ = std::move(exception);
      }
    }
    cv_.notify_all();
  }

  // The consuming side: the next item, or nullopt when it failed or `stop` is requested.
  std::optional<T> take(std::stop_token stop) {
    MutexLock lock(mu_);
    cv_.wait(mu_, stop, [this]() REQUIRES(mu_) {
      return next_ >= failedAt_ || (!items_.empty() && items_.begin()->first == next_);
    });
    if (items_.empty() || items_.begin()->first != next_) return std::nullopt;
    T item = std::move(items_.begin()->second);
    items_.erase(items_.begin());
    ++next_;
    cv_.notify_all();
    return item;
  }
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Why the items ended; rethrows the producer's exception.
  std::optional<Error> error() {
    MutexLock lock(mu_);
    if (exception_) std::rethrow_exception(exception_);
    return error_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, T> items_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
  uint64_t failedAt_ GUARDED_BY(mu_) = std::numeric_limits<uint64_t>::max();
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<Error> error_ GUARDED_BY(mu_);
  std::exception_ptr exception_ GUARDED_BY(mu_);
};

// A fetched page, or in its place why it could not be fetched.
struct FetchedPage {
  uint64_t seq = 0;  // 0 for the first page of the list
  std::string body;
  bool last = false;
  std::optional<Error> error;
  std::exception_ptr exception;
};

// The page a list's fetchers are to fetch next, with its continue token, handed from the
// fetcher that read it in the head of the page before to the one that is free.
class NextPage {
 public:
  // Waits for the next page to fetch: its number and continue token; nullopt once there is
  // none (the last page is known, a fetch failed) or `stop` is requested.
  std::optional<std::pair<uint64_t, std::string>> claim(std::stop_token stop) {
    MutexLock lock(mu_);
    cv_.wait(mu_, stop, [this]() REQUIRES(mu_) { return ready_ || done_; });
    if (!ready_ || done_ || stop.stop_requested()) return std::nullopt;
    ready_ = false;
    return std::pair<uint64_t, std::string>(seq_, std::move(token_));
  }
  // Page `seq` is to be fetched with `token`; an empty token says the page before was the last.
  void pass(uint64_t seq, std::string token) {
    {
      MutexLock lock(mu_);
      if (token.empty()) {
        done_ = true;
      } else if (!done_) {
        seq_ = seq;
        token_ = std::move(token);
        ready_ = true;
      }
    }
    cv_.notify_all();
  }
  // No more pages are to be fetched.
  void finish() {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::string token_ GUARDED_BY(mu_);  // none for the first page
  bool ready_ GUARDED_BY(mu_) = true;
  bool done_ GUARDED_BY(mu_) = false;
};

struct DecodedPage {
  DecodedList list;
  bool last = false;
};

// A page body given back once decoded, so that the next page is received into memory that is
// already there.
class SpareBuffer {
 public:
  std::string take() {
    MutexLock lock(mu_);
    return std::exchange(buffer_, {});
  }
  void giveBack(std::string body) {
    body.clear();
    MutexLock lock(mu_);
    if (body.capacity() > buffer_.capacity()) buffer_ = std::move(body);
  }

 private:
  Mutex mu_;
  std::string buffer_ GUARDED_BY(mu_);
};

}  // namespace

Result<ObjectList> ApiClient::list(Kind kind, std::stop_token stop, int pageSize,
                                   const ListPageHandler& onPage) {
  // A pipeline: kListFetchers threads fetch the pages (the next request needs only the
  // page's continue token, which its head gives before the rest of the page has arrived),
  // kListDecoders decode them, each a page at a time, and the calling thread takes the
  // objects in the pages' order (onPage). So the server's sending, TLS and the transfer, the
  // decoding and what onPage does with the objects all overlap, on more than one core.
  Pipe<FetchedPage> fetched;
  OrderedPipe<DecodedPage> decoded;
  SpareBuffer spare;
  NextPage nextPage;
  std::atomic<size_t> fetchersLeft{kListFetchers};
  std::stop_source pipelineStop;
  std::stop_callback linkStop(stop, [&pipelineStop] { pipelineStop.request_stop(); });
  const std::stop_token token = pipelineStop.get_token();
  auto fetch = [this, kind, pageSize, &fetched, &decoded, &spare, &nextPage, &fetchersLeft, token] {
    uint64_t seq = 0;
    auto fail = [&](std::optional<Error> error, std::exception_ptr exception = nullptr) {
      FetchedPage failed;
      failed.seq = seq;
      failed.error = std::move(error);
      failed.exception = std::move(exception);
      fetched.put(std::move(failed));
      nextPage.finish();
    };
    try {
      const DecodeBufferHold hold;  // the heads of all pages are read with one buffer
      Transfer t;
      while (fetched.waitForRoom(token)) {
        std::optional<std::pair<uint64_t, std::string>> next = nextPage.claim(token);
        if (!next) break;
        seq = next->first;
        // Only pages that the last stage has room for are fetched: so a decoder never waits
        // for room with a page while the page the caller waits for sits in `fetched`.
        if (!decoded.waitForRoom(seq, token)) break;
        std::string path = fmt::format("{}?limit={}", collectionPath(kind), pageSize);
        if (!next->second.empty()) path += "&continue=" + queryEscape(next->second);
        bool passed = false;
        t.onBody = [&](std::string_view body) {
          if (passed) return;
          if (std::optional<ListHead> head = decodeListHeadAtStart(kind, body)) {
            nextPage.pass(seq + 1, std::move(head->continueToken));
            passed = true;
          }
        };
        t.body = spare.take();
        Status s = perform("GET", path, {}, {}, t, token);
        t.onBody = nullptr;
        if (!s) {
          fail(s.error());
          break;
        }
        if (t.status != 200) {
          fail(statusError("GET", path, t.status, t.body));
          break;
        }
        Result<ListHead> head = decodeListHead(kind, t.body);
        if (!head) {
          fail(head.error());
          break;
        }
        const bool last = head->continueToken.empty();
        if (!passed) nextPage.pass(seq + 1, std::move(head->continueToken));
        fetched.put({seq, std::move(t.body), last, std::nullopt, nullptr});
        if (last) break;
      }
      if (token.stop_requested()) fail(Error(Code::kCanceled, "request canceled"));
    } catch (...) {
      fail(std::nullopt, std::current_exception());
    }
    nextPage.finish();  // the other fetchers wait for no token from this one
    if (fetchersLeft.fetch_sub(1) == 1) fetched.end(std::nullopt);
  };
  std::array<std::jthread, kListFetchers> fetchers;
  for (std::jthread& f : fetchers) f = std::jthread(fetch);
  auto decode = [kind, &fetched, &decoded, &spare, token] {
    uint64_t seq = 0;  // the page in hand
    try {
      const DecodeBufferHold hold;  // the decoder's buffer is kept from page to page
      while (std::optional<FetchedPage> page = fetched.take()) {
        seq = page->seq;
        if (page->error || page->exception) {
          decoded.fail(seq, std::move(page->error), std::move(page->exception));
          continue;
        }
        if (!decoded.waitForRoom(seq, token)) {
          decoded.fail(seq, Error(Code::kCanceled, "request canceled"));
          return;
        }
        Result<DecodedList> list = decodeList(kind, page->body);
        spare.giveBack(std::move(page->body));
        if (!list) {
          decoded.fail(seq, list.error());
          continue;
        }
        decoded.put(seq, {std::move(*list), page->last});
      }
    } catch (...) {
      decoded.fail(seq, std::nullopt, std::current_exception());
    }
  };
  std::array<std::jthread, kListDecoders> decoders;
  for (std::jthread& d : decoders) d = std::jthread(decode);
  // Every way out stops the pipeline first.
  struct StopPipeline {
    Pipe<FetchedPage>& fetched;
    OrderedPipe<DecodedPage>& decoded;
    NextPage& nextPage;
    std::stop_source& stop;
    std::array<std::jthread, kListFetchers>& fetchers;
    std::array<std::jthread, kListDecoders>& decoders;
    ~StopPipeline() {
      decoded.close();
      fetched.close();
      nextPage.finish();
      stop.request_stop();
      for (std::jthread& d : decoders) {
        if (d.joinable()) d.join();
      }
      for (std::jthread& f : fetchers) {
        if (f.joinable()) f.join();
      }
    }
  } stopPipeline{fetched, decoded, nextPage, pipelineStop, fetchers, decoders};

  ObjectList out;
  while (std::optional<DecodedPage> page = decoded.take(token)) {
    DecodedList& list = page->list;
    for (const Error& err : list.itemErrors) {
      log_.error(err, "Skipping an object that does not decode", "kind", kindName(kind));
    }
    out.skipped += list.itemErrors.size();
    out.resourceVersion = std::move(list.resourceVersion);
    ++out.pages;
    if (onPage) {
      out.handedOver += list.items.size();
      onPage(std::move(list.items));
    } else if (out.items.empty()) {
      out.items = std::move(list.items);
    } else {
      out.items.insert(out.items.end(), std::make_move_iterator(list.items.begin()),
                       std::make_move_iterator(list.items.end()));
    }
    if (page->last) return out;
  }
  std::optional<Error> err = decoded.error();
  if (stop.stop_requested()) return Error(Code::kCanceled, "request canceled");
  if (!err) err = Error(Code::kInternal, "the list ended without its last page");
  return err->wrap("listing {}: {}", kindName(kind));
}

Status ApiClient::watch(Kind kind, std::string_view resourceVersion, std::chrono::seconds timeout,
                        const WatchHandler& handler, std::stop_token stop) {
  std::string path =
      fmt::format("{}?watch=true&resourceVersion={}&allowWatchBookmarks=true&timeoutSeconds={}",
                  collectionPath(kind), queryEscape(resourceVersion), timeout.count());
  std::optional<ApiStatus> errorEvent;
  auto onLine = [&](std::string_view line) {
    auto event = decodeWatchEvent(kind, line);
    if (!event) {
      log_.error(event.error(), "Skipping a watch event that does not decode", "kind",
                 kindName(kind));
      return true;
    }
    if (event->type == WatchEventType::kError) {
      errorEvent = std::move(event->status);
      return false;
    }
    handler(std::move(*event));
    return true;
  };
  Transfer t;
  t.watch = true;
  t.watchTimeout = timeout;
  t.onLine = onLine;
  Status s = perform("GET", path, {}, {}, t, stop);
  if (stop.stop_requested()) return Error(Code::kCanceled, "watch canceled");
  // A last event that the server did not end with a newline.
  if (s && t.status == 200 && !t.handlerStopped && !trim(t.body).empty()) {
    t.body.push_back('\n');
    t.deliverLines();
  }
  if (errorEvent) {
    Code code = errorEvent->code == 410 ? Code::kGone : codeForStatus(errorEvent->code);
    return Error::format(code, "watching {}: the server ended the watch: {} {}: {}", kindName(kind),
                         errorEvent->code, errorEvent->reason, printable(errorEvent->message, 512));
  }
  if (!s) {
    // A stream that had begun and then broke off is a watch that ended.
    if (t.status == 200 && t.headerSeen) return okStatus();
    return s.error().wrap("watching {}: {}", kindName(kind));
  }
  if (t.status != 200) {
    return statusError("GET", path, t.status, t.body).wrap("watching {}: {}", kindName(kind));
  }
  return okStatus();
}

}  // namespace quellbar
