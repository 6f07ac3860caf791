#include "web/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace korvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's global set-up belongs on the main thread before any other thread
// runs: done as the program loads. (Made on a trade thread instead, OpenSSL's
// initialisation leaves that thread's error state behind when it ends.)
[[maybe_unused]] const bool g_curl_ready = (ensure_curl_global_init(), true);

// One multi handle (it owns the connection and DNS caches) and one easy handle
// (it owns the TLS session cache): the next request made with them to the same
// host skips the TCP and TLS handshakes.
struct CurlHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CurlHandles() {
    ensure_curl_global_init();
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~CurlHandles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
};

// Handle sets are shared by every thread, not kept one per thread: the alert
// threads and the trade workers take turns with the same warm connections,
// so the exchange sees as many connections as requests run at once rather
// than one per thread that ever made a request. Last in, first out, so the
// set just returned (with the warmest connection) serves next.
class CurlHandlePool {
 public:
  std::unique_ptr<CurlHandles> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto handles = std::move(idle_.back());
        idle_.pop_back();
        return handles;
      }
    }
    return std::make_unique<CurlHandles>();
  }
  void give_back(std::unique_ptr<CurlHandles> handles) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handles));
  }

 private:
  static constexpr size_t kMaxIdle = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<CurlHandles>> idle_;
};

// Never destroyed: a thread still sending while the process exits (a notice
// under way when the exit handlers run) gives its handles back to it after
// every static made later than that thread's owner is gone.
CurlHandlePool& curl_handle_pool() {
  static CurlHandlePool* const pool = new CurlHandlePool;
  return *pool;
}

// Borrows a handle set for one request (with its redirects).
class CurlLease {
 public:
  CurlLease() : handles_(curl_handle_pool().take()) {}
  ~CurlLease() { curl_handle_pool().give_back(std::move(handles_)); }
  CurlLease(const CurlLease&) = delete;
  CurlLease& operator=(const CurlLease&) = delete;
  CurlHandles& operator*() { return *handles_; }

 private:
  std::unique_ptr<CurlHandles> handles_;
};

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

struct UrlParts {
  std::string scheme, host, port;
};

bool parse_url(const std::string& url, UrlParts& out) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out.scheme = scheme;
      out.host = host;
      out.port = port;
      for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ok = out.scheme == "http" || out.scheme == "https";
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return ok;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

enum class Phase { connecting, sending, waiting, reading };

// State shared with curl's callbacks during one hop.
struct Hop {
  const TransportRequest* request = nullptr;
  TransportResponse* response = nullptr;
  std::size_t upload_size = 0;
  Phase phase = Phase::connecting;
  SteadyClock::time_point last_activity;
  curl_off_t last_ul = 0, last_dl = 0;
  std::string head;  // head being collected
  bool head_done = false;
  bool over_cap = false;
  // curl sends a request again on a new connection when a reused one dies
  // before any answer. Only reads may go twice: a POST may already have been
  // acted on (an order placed), so its second start is refused.
  bool may_resend = true;
  int starts = 0;
  bool resend_refused = false;
  bool interrupted = false;

  void touch() { last_activity = SteadyClock::now(); }
};

void parse_status_line(const std::string& head, TransportResponse& res) {
  std::size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  std::size_t sp = line.find(' ');
  res.status_code = 0;
  res.status_text.clear();
  if (sp == std::string::npos) return;
  std::size_t sp2 = line.find(' ', sp + 1);
  std::string code = line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  int value = 0;
  for (char c : code) {
    if (c < '0' || c > '9' || value > 1000) return;
    value = value * 10 + (c - '0');
  }
  res.status_code = value;
  if (sp2 != std::string::npos) res.status_text = line.substr(sp2 + 1);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  hop->touch();
  if (line.substr(0, 5) == "HTTP/") hop->head.clear();
  hop->head.append(line);
  if (line == "\r\n" || line == "\n") {
    TransportResponse probe;
    parse_status_line(hop->head, probe);
    if (probe.status_code >= 100 && probe.status_code < 200) {
      hop->head.clear();  // interim answer (100 Continue and the like)
    } else {
      hop->response->raw_headers = hop->head;
      hop->response->status_code = probe.status_code;
      hop->response->status_text = probe.status_text;
      hop->head_done = true;
      hop->phase = Phase::reading;
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  hop->touch();
  std::string& body = hop->response->body;
  if (body.size() + len > hop->request->max_body_bytes) {
    hop->over_cap = true;
    return 0;  // makes curl stop with a write error
  }
  body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(user);
  if (sleeps_interrupted()) {
    hop->interrupted = true;
    return 1;  // curl stops the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  if (ulnow != hop->last_ul || dlnow != hop->last_dl) {
    hop->last_ul = ulnow;
    hop->last_dl = dlnow;
    hop->touch();
  }
  if (hop->phase == Phase::sending && static_cast<std::size_t>(ulnow) >= hop->upload_size) {
    hop->phase = Phase::waiting;
    hop->touch();
  }
  return 0;
}

int on_prereq(void* user, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(user);
  if (++hop->starts > 1 && !hop->may_resend) {
    hop->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  hop->phase = hop->upload_size > 0 ? Phase::sending : Phase::waiting;
  hop->touch();
  return CURL_PREREQFUNC_OK;
}

std::string deadline_text(const TransportRequest& req) {
  return "no complete answer within " + std::to_string(req.total_timeout.count()) + " ms";
}

TransportError error_for_phase(Phase phase) {
  switch (phase) {
    case Phase::connecting:
    case Phase::sending:
      return TransportError::send_failed;
    case Phase::waiting:
      return TransportError::no_response;
    case Phase::reading:
      return TransportError::read_failed;
  }
  return TransportError::send_failed;
}

bool has_header(const TransportRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return is_sendable_header(h.first, h.second) && iequals(h.first, name); });
}

// One request without following redirects. `method` and `body` may differ from
// the request's after a redirect.
void perform_hop(CurlHandles& tc, const TransportRequest& req, const std::string& url, const std::string& method,
                 const std::string& body, SteadyClock::time_point deadline, TransportResponse& res) {
  CURL* easy = tc.easy;
  curl_easy_reset(easy);
  res = TransportResponse{};
  res.final_url = url;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) {
    res.error = TransportError::send_failed;
    res.error_detail = deadline_text(req);
    return;
  }

  CurlSlist headers;
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    if (!is_sendable_header(name, value)) continue;
    ok &= headers.append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Only the caller's headers go out: switch off the ones curl would add.
  if (!has_header(req, "Accept")) ok &= headers.append("Accept:");
  if (!has_header(req, "Expect")) ok &= headers.append("Expect:");
  if (!body.empty() && !has_header(req, "Content-Type")) ok &= headers.append("Content-Type:");

  Hop hop;
  hop.request = &req;
  hop.response = &res;
  hop.upload_size = method == "HEAD" ? 0 : body.size();
  hop.may_resend = method == "GET" || method == "HEAD";
  hop.touch();

  char error_buffer[CURL_ERROR_SIZE] = {0};
  const auto connect_budget = req.resolve_timeout + req.connect_timeout;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, std::min(connect_budget, left).count())));
  // The loop below ends the transfer at the deadline; curl's own bound is the
  // same one, should the loop not get to run.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // An empty proxy text switches the environment's proxy variables off.
  curl_easy_setopt(easy, CURLOPT_PROXY, req.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!req.proxy.empty()) {
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!req.proxy_user.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, req.proxy_user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, req.proxy_password.c_str());
    }
  }
  if (!req.server_user.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, req.server_user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, req.server_password.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &hop);

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || !body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!ok) {
    res.error = TransportError::setup_failed;
    res.error_detail = "out of memory building the header list";
    return;
  }

  if (curl_multi_add_handle(tc.multi, easy) != CURLM_OK) {
    res.error = TransportError::setup_failed;
    res.error_detail = "curl_multi_add_handle failed";
    return;
  }

  bool aborted = false;
  std::string abort_reason;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(tc.multi, &running);
    if (mc != CURLM_OK) {
      aborted = true;
      abort_reason = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(tc.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished || running == 0) break;

    // Connecting is bounded by curl's own connect time-out; after that, each
    // phase may go without progress for at most its time-out.
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      aborted = true;
      abort_reason = deadline_text(req);
      break;
    }
    auto wait = std::min(std::chrono::milliseconds(100),
                         std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (hop.phase != Phase::connecting) {
      const auto limit = hop.phase == Phase::sending ? req.send_timeout : req.receive_timeout;
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - hop.last_activity);
      if (idle >= limit) {
        aborted = true;
        abort_reason = "time-out after " + std::to_string(limit.count()) + " ms without progress";
        break;
      }
      wait = std::min(wait, limit - idle);
    }
    if (sleeps_interrupted()) {
      aborted = true;
      abort_reason = "interrupted at exit";
      break;
    }
    curl_multi_poll(tc.multi, nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())), nullptr);
  }
  curl_multi_remove_handle(tc.multi, easy);

  if (aborted) {
    res.error = error_for_phase(hop.phase);
    res.error_detail = abort_reason;
  } else if (!finished) {
    res.error = error_for_phase(hop.phase);
    res.error_detail = "transfer ended without a result";
  } else if (hop.interrupted) {
    res.error = error_for_phase(hop.phase);
    res.error_detail = "interrupted at exit";
  } else if (hop.resend_refused) {
    res.error = TransportError::no_response;
    res.error_detail = "connection lost after the request was sent; not sent again";
  } else if (result != CURLE_OK) {
    res.error = hop.over_cap ? TransportError::read_failed : error_for_phase(hop.phase);
    res.error_detail = hop.over_cap ? "response body larger than the cap"
                                    : (error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(result));
  } else if (!hop.head_done) {
    res.error = TransportError::no_response;
    res.error_detail = "no response head";
  }
  // A partial head never counts as the response head.
  if (!hop.head_done) {
    res.raw_headers.clear();
    res.status_code = 0;
    res.status_text.clear();
  }
}

}  // namespace

bool is_sendable_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ' || c == '\t') return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

TransportResponse perform_http_request(const TransportRequest& request) {
  TransportResponse res;
  UrlParts origin;
  if (!parse_url(request.url, origin)) {
    res.error = TransportError::invalid_url;
    res.error_detail = "not an absolute http or https URL";
    return res;
  }
  // The program is exiting: nothing new goes out (an order sent now could
  // not be followed up).
  if (sleeps_interrupted()) {
    res.error = TransportError::send_failed;
    res.error_detail = "interrupted at exit";
    return res;
  }
  const auto deadline = SteadyClock::now() + request.total_timeout;
  CurlLease lease;
  CurlHandles& tc = *lease;
  if (!tc.multi || !tc.easy) {
    res.error = TransportError::setup_failed;
    res.error_detail = "curl handles could not be created";
    return res;
  }

  constexpr int kMaxRedirects = 10;
  std::string url = request.url;
  std::string method = request.method.empty() ? "GET" : request.method;
  std::string body = request.body;
  for (int hop = 0;; ++hop) {
    perform_hop(tc, request, url, method, body, deadline, res);
    if (res.error != TransportError::none || request.redirects == RedirectPolicy::none) return res;
    const int code = res.status_code;
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return res;
    if (hop >= kMaxRedirects) return res;
    char* target = nullptr;
    if (curl_easy_getinfo(tc.easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) return res;
    UrlParts next;
    if (!parse_url(target, next) || !same_origin(origin, next)) return res;
    url = target;
    // As browsers do: 303 always, and 301/302 after a POST, continue with a GET without body.
    if (method != "HEAD" && (code == 303 || ((code == 301 || code == 302) && method == "POST"))) {
      method = "GET";
      body.clear();
    }
  }
}

}  // namespace korvex
