// The binding's servers: the listener's callbacks, creating and destroying
// servers, their settings, start, stop and state.
#include "web/http_server.h"

#include "web/http_server_core.h"

namespace korvex {

HttpServerBinding::HttpServerBinding() = default;

// Moves every server out of the map and drops the binding's listener while holding mu_, then shuts
// the servers down after releasing it, so a shutdown that joins I/O threads and calls on_shutdown
// never runs under mu_. Each core was handed its own shared_ptr to the listener in create, so
// resetting listener_ here does not pull it from under them.
HttpServerBinding::~HttpServerBinding() {
  std::map<HttpServerHandle, std::shared_ptr<HttpServerCore>> servers;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
    listener_.reset();
  }
  for (auto& [handle, core] : servers) core->shutdown();
}

// Creates the shared listener on first use and returns a raw pointer to it, or nullptr only when
// that allocation throws. The pointer stays valid only until destroy_listener or the destructor
// resets listener_.
HttpServerListener* HttpServerBinding::get_listener() {
  std::lock_guard lock(mu_);
  if (!listener_) {
    try {
      listener_ = std::make_shared<HttpServerListener>();
    } catch (...) {
      return nullptr;
    }
  }
  return listener_.get();
}

// Drops only the binding's reference. Servers made earlier keep the old listener and its
// callbacks, while the next get_listener or create makes a fresh listener with no callbacks set.
void HttpServerBinding::destroy_listener() {
  std::lock_guard lock(mu_);
  listener_.reset();
}

// get_listener has already released mu_ by the time op runs, so op is not under the lock. Returns
// false only when the listener cannot be made.
template <class Op>
bool HttpServerBinding::with_listener(Op op) {
  auto* listener = get_listener();
  if (!listener) return false;
  op(*listener);
  return true;
}

// Defines one setter per listener callback field. Servers keep a pointer to this same listener
// object and read the callback fields when they fire, so a callback set after create still reaches
// servers made with that listener.
#define KORVEX_SET_ON(name)                                                                               \
  bool HttpServerBinding::set_##name(decltype(HttpServerListener::name) callback) {                         \
    return with_listener([&](HttpServerListener& l) { l.name = std::move(callback); });                      \
  }
KORVEX_SET_ON(on_message_complete)
KORVEX_SET_ON(on_receive)
KORVEX_SET_ON(on_parse_error)
KORVEX_SET_ON(on_prepare_listen)
KORVEX_SET_ON(on_accept)
KORVEX_SET_ON(on_handshake)
KORVEX_SET_ON(on_message_begin)
KORVEX_SET_ON(on_request_line)
KORVEX_SET_ON(on_header)
KORVEX_SET_ON(on_headers_complete)
KORVEX_SET_ON(on_chunk_header)
KORVEX_SET_ON(on_chunk_complete)
KORVEX_SET_ON(on_body)
KORVEX_SET_ON(on_upgrade)
KORVEX_SET_ON(on_send)
KORVEX_SET_ON(on_close)
KORVEX_SET_ON(on_shutdown)
KORVEX_SET_ON(on_ws_message_header)
KORVEX_SET_ON(on_ws_message_body)
KORVEX_SET_ON(on_ws_message_complete)
#undef KORVEX_SET_ON

HttpServerHandle HttpServerBinding::create(bool https) {
  // get_listener takes mu_ itself, so it must run before the lock below; std::mutex is not
  // recursive.
  if (!get_listener()) return -1;
  std::lock_guard lock(mu_);
  // Checked again under the lock, because destroy_listener may have run between the two steps.
  if (!listener_) return -1;
  try {
    // The number is taken before the core is built, so a constructor that throws leaves that
    // handle unused and -1 is returned.
    HttpServerHandle handle = next_handle_++;
    servers_.emplace(handle, std::make_shared<HttpServerCore>(handle, listener_, https));
    return handle;
  } catch (...) {
    return -1;
  }
}

// Handle 0 is turned away at once, and the https flag is ignored. The core leaves the map under
// mu_, so later find calls miss it, and it is shut down outside the lock. A caller already holding
// the shared_ptr from find keeps the object alive until it is done.
void HttpServerBinding::destroy(HttpServerHandle server, bool /*https*/) {
  if (server == 0) return;
  std::shared_ptr<HttpServerCore> core;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) return;
    core = std::move(it->second);
    servers_.erase(it);
  }
  core->shutdown();
}

// Returns a shared_ptr copy, so the core outlives a concurrent destroy for as long as the caller
// holds it. Returns nullptr for an unknown handle.
std::shared_ptr<HttpServerCore> HttpServerBinding::find(HttpServerHandle server) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  return it == servers_.end() ? nullptr : it->second;
}

bool HttpServerBinding::set_limits(HttpServerHandle server, const HttpServerLimits& limits) {
  auto core = find(server);
  if (!core) return false;
  core->set_limits(limits);
  return true;
}

bool HttpServerBinding::set_worker_thread_count(HttpServerHandle server, unsigned count) {
  auto core = find(server);
  if (!core) return false;
  core->set_worker_thread_count(count);
  return true;
}

bool HttpServerBinding::start(HttpServerHandle server, const std::string& address, std::uint16_t port) {
  auto core = find(server);
  return core && core->start(address, port);
}

bool HttpServerBinding::stop_accepting(HttpServerHandle server) {
  auto core = find(server);
  if (!core) return false;
  core->stop_accepting();
  return true;
}

bool HttpServerBinding::get_listen_address(HttpServerHandle server, std::string& address, std::uint16_t& port) {
  auto core = find(server);
  return core && core->listen_address(address, port);
}
// ---------------------------------------------------------------------------
// Settings and state

#define KORVEX_STORED_SETTING(setter, getter, member, type)                                 \
  bool HttpServerBinding::setter(HttpServerHandle server, type value) {                      \
    auto core = find(server);                                                                \
    if (!core) return false;                                                                 \
    core->member = value;                                                                    \
    return true;                                                                             \
  }                                                                                          \
  type HttpServerBinding::getter(HttpServerHandle server) {                                  \
    auto core = find(server);                                                                \
    return core ? static_cast<type>(core->member) : type{};                                  \
  }
// Each pair writes or reads the core member directly, with no range check. On an unknown handle
// the setter returns false and the getter returns type{}, that is 0 or false.
KORVEX_STORED_SETTING(set_on_send_sync_policy, get_on_send_sync_policy, on_send_sync_policy, int)
KORVEX_STORED_SETTING(set_free_socket_obj_lock_time, get_free_socket_obj_lock_time, free_socket_obj_lock_time, unsigned)
KORVEX_STORED_SETTING(set_free_socket_obj_pool, get_free_socket_obj_pool, free_socket_obj_pool, unsigned)
KORVEX_STORED_SETTING(set_free_buffer_obj_pool, get_free_buffer_obj_pool, free_buffer_obj_pool, unsigned)
KORVEX_STORED_SETTING(set_free_socket_obj_hold, get_free_socket_obj_hold, free_socket_obj_hold, unsigned)
KORVEX_STORED_SETTING(set_free_buffer_obj_hold, get_free_buffer_obj_hold, free_buffer_obj_hold, unsigned)
KORVEX_STORED_SETTING(set_release_delay, get_release_delay, release_delay, unsigned)
KORVEX_STORED_SETTING(set_mark_silence, is_mark_silence, mark_silence, bool)
KORVEX_STORED_SETTING(set_http_auto_start, is_http_auto_start, http_auto_start, bool)
KORVEX_STORED_SETTING(set_ssl_auto_handshake, is_ssl_auto_handshake, ssl_auto_handshake, bool)
#undef KORVEX_STORED_SETTING

unsigned HttpServerBinding::get_worker_thread_count(HttpServerHandle server) {
  auto core = find(server);
  return core ? core->worker_thread_count() : 0;
}

bool HttpServerBinding::set_max_connection_count(HttpServerHandle server, std::size_t count) {
  auto core = find(server);
  if (!core) return false;
  core->set_max_connections(count);
  return true;
}

std::size_t HttpServerBinding::get_max_connection_count(HttpServerHandle server) {
  auto core = find(server);
  if (!core) return 0;
  // A stored 0 means no explicit cap, so the default cap is reported instead. start applies the
  // same rule when it fixes the cap.
  const std::size_t set = core->limits().max_connections;
  return set != 0 ? set : default_connection_cap();
}

bool HttpServerBinding::set_send_policy(HttpServerHandle server, SendPolicy policy) {
  auto core = find(server);
  if (!core) return false;
  core->send_policy = static_cast<int>(policy);
  return true;
}

SendPolicy HttpServerBinding::get_send_policy(HttpServerHandle server) {
  auto core = find(server);
  // An unknown handle reads as SendPolicy::pack.
  return core ? static_cast<SendPolicy>(core->send_policy.load()) : SendPolicy::pack;
}

bool HttpServerBinding::set_local_version(HttpServerHandle server, HttpVersion version) {
  auto core = find(server);
  // Only HTTP/1.0 and 1.1 are accepted. Any other version, or an unknown handle, returns false and
  // leaves the stored version unchanged.
  if (!core || (version != HttpVersion::v1_0 && version != HttpVersion::v1_1)) return false;
  core->local_version = static_cast<int>(version);
  return true;
}

HttpVersion HttpServerBinding::get_local_version(HttpServerHandle server) {
  auto core = find(server);
  return core ? static_cast<HttpVersion>(core->local_version.load()) : HttpVersion::v1_1;
}

bool HttpServerBinding::stop(HttpServerHandle server) {
  auto core = find(server);
  return core && core->stop();
}

bool HttpServerBinding::wait(HttpServerHandle server, int max_wait_ms) {
  auto core = find(server);
  // An unknown handle counts as already stopped, so this returns true. A negative max_wait_ms
  // waits without limit.
  return !core || core->wait(max_wait_ms);
}

bool HttpServerBinding::has_started(HttpServerHandle server) {
  auto core = find(server);
  return core && core->has_started();
}

ServerState HttpServerBinding::get_state(HttpServerHandle server) {
  auto core = find(server);
  // An unknown handle reports stopped, the same as a server that exists but is not running.
  return core ? core->state() : ServerState::stopped;
}

ServerError HttpServerBinding::get_last_error(HttpServerHandle server) {
  auto core = find(server);
  // For an unknown handle, invalid_param is returned without any core being asked.
  return core ? core->last_error() : ServerError::invalid_param;
}

std::string HttpServerBinding::get_last_error_desc(HttpServerHandle server) {
  auto core = find(server);
  // For an unknown handle the text comes from here. Otherwise it is the description stored with
  // the core's last error, which a successful start clears.
  if (!core) return "no such server";
  std::string description;
  core->last_error(&description);
  return description;
}

bool HttpServerBinding::is_secure(HttpServerHandle server) {
  auto core = find(server);
  return core && core->https();
}

}  // namespace korvex
