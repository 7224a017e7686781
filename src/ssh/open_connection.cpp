// open_connection: the route a login takes (the SSH configuration, the
// ProxyJump hops), the handshake and host-key check of each hop, the login,
// and the connection made of it.

#include <libssh/libssh.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/format.hpp"
#include "base/unique_fd.hpp"
#include "internal/connection_impl.hpp"
#include "internal/handles.hpp"
#include "internal/host_keys.hpp"
#include "internal/login.hpp"
#include "internal/session_loop.hpp"
#include "internal/tcp_connect.hpp"
#include "internal/tunnel.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh_config.hpp"

namespace quillmere::ssh {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

using Clock = std::chrono::steady_clock;
using detail::SessionLoop;

// AES-GCM first: fast with AES instructions and immune to prefix truncation
// without strict key exchange; then libssh's other defaults.
// bench/ssh_cipher_bench.sh builds with QUILLMERE_SSH_CIPHERS set to time
// one cipher at a time.
#ifdef QUILLMERE_SSH_CIPHERS
constexpr const char* CIPHERS = QUILLMERE_SSH_CIPHERS;
#else
constexpr const char* CIPHERS =
    "aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
    "chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
#endif

using base::seconds_text;

using detail::check_host_key;
using detail::host_key_fingerprint;
using detail::KnownHostsSnapshot;
using detail::read_known_hosts;
using detail::ssh_failure;
using detail::wait_socket;

// When the handshake failed because the server offers only algorithms that
// are off here (old ciphers, SHA-1 signatures, weak key exchanges): one
// sentence that names what it offers. libssh says so only in its error text:
// "kex error : no match for method WHAT: server [LIST], client [LIST]".
std::optional<std::string> algorithms_refused(std::string_view why, const std::string& where) {
  constexpr std::string_view MARK = "no match for method ";
  const auto at = why.find(MARK);
  if (at == std::string_view::npos) return std::nullopt;
  const auto method_end = why.find(": server [", at);
  if (method_end == std::string_view::npos) return std::nullopt;
  const std::string_view method = why.substr(at + MARK.size(), method_end - at - MARK.size());
  const auto list_from = method_end + std::string_view(": server [").size();
  const auto list_end = why.find(']', list_from);
  if (list_end == std::string_view::npos) return std::nullopt;
  // The markers a server lists among its key exchanges (strict key
  // exchange, extension negotiation) are no algorithms a user could enable.
  std::string offered;
  const std::string_view list = why.substr(list_from, list_end - list_from);
  for (std::size_t from = 0; from <= list.size();) {
    auto comma = list.find(',', from);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view name = list.substr(from, comma - from);
    from = comma + 1;
    if (name.empty() || name.rfind("kex-strict-", 0) == 0 || name.rfind("ext-info-", 0) == 0) {
      continue;
    }
    if (!offered.empty()) offered += ", ";
    offered += name;
  }
  if (offered.empty()) return std::nullopt;
  // Kept to a sentence: a server may list any number of names.
  constexpr std::size_t MAX_OFFERED = 512;
  if (offered.size() > MAX_OFFERED) offered = offered.substr(0, MAX_OFFERED) + "...";
  std::string what = "algorithms";
  if (method.rfind("kex", 0) == 0) {
    what = "key exchange";
  } else if (method.rfind("server host key", 0) == 0) {
    what = "host keys";
  } else if (method.rfind("encryption", 0) == 0) {
    what = "encryption";
  } else if (method.rfind("mac", 0) == 0) {
    what = "message integrity";
  } else if (method.rfind("compression", 0) == 0) {
    what = "compression";
  }
  return "The server at " + where + " offers only " + offered + " for " + what +
         ", which Quillmere turns off for safety.";
}

std::once_flag ssh_init_once;

}  // namespace

Result<std::shared_ptr<Connection>> open_connection(const std::string& host, int port,
                                                    const std::string& user,
                                                    const std::string& password,
                                                    std::chrono::milliseconds timeout) {
  return detail::open_connection(Login{host, port, user, password, false}, timeout,
                                 detail::Liveness{});
}

Result<std::shared_ptr<Connection>> open_connection(const Login& login,
                                                    std::chrono::milliseconds timeout) {
  return detail::open_connection(login, timeout, detail::Liveness{});
}

Result<std::shared_ptr<Connection>> detail::open_connection(
    const std::string& host, int port, const std::string& user, const std::string& password,
    std::chrono::milliseconds timeout, detail::Liveness liveness, detail::RoundHook each_round) {
  return detail::open_connection(Login{host, port, user, password, false}, timeout, liveness,
                                 std::move(each_round));
}

namespace {

// Where a login goes once the configuration has had its say, as ssh
// decides it: the configuration's HostName, Port and User unless the form
// gave a port other than 22 or a user name; the local user's name when
// neither gave one. Host keys are looked up and recorded under
// HostKeyAlias when there is one.
struct Route {
  std::string host;
  int port = 22;
  std::string user;
  std::string key_name;  // the name known_hosts knows the host by
  int key_port = 22;
  std::vector<std::string> key_files;
  std::vector<std::string> jumps;  // ProxyJump's hops, in order
};

// `jumps`: whether the configuration's ProxyJump counts (not for a hop).
Result<Route> route_for(const Login& login, bool jumps) {
  const HostConfig config = resolve_host(login.host);
  Route r;
  r.host = config.host_name.value_or(login.host);
  r.port = login.port != 22 ? login.port : config.port.value_or(22);
  r.user = !login.user.empty() ? login.user : config.user.value_or(local_user_name());
  if (jumps && config.proxy_jump) {
    const std::string& list = *config.proxy_jump;
    for (std::size_t from = 0; from <= list.size();) {
      auto comma = list.find(',', from);
      if (comma == std::string::npos) comma = list.size();
      if (comma > from) r.jumps.push_back(list.substr(from, comma - from));
      from = comma + 1;
    }
  }
  r.key_name = config.host_key_alias.value_or(r.host);
  r.key_port = config.host_key_alias ? 22 : r.port;
  // ssh tries the default key files only when the configuration names none.
  std::vector<std::string> files = config.identity_files;
  if (files.empty()) files = {"~/.ssh/id_ed25519", "~/.ssh/id_ecdsa", "~/.ssh/id_rsa"};
  const IdentityTokens tokens{r.host, login.host, r.port, r.user, local_user_name()};
  for (const auto& f : files) r.key_files.push_back(expand_identity_file(f, tokens));
  return r;
}

}  // namespace

namespace {

// A session over `sock` whose host key passed, and what the way there
// showed.
struct Opened {
  detail::SessionPtr session;
  std::optional<std::string> new_host_key;
  std::string where;  // the host and port, for texts
};

// Sets up a session over `sock` for `route`, never blocking: libssh reads
// `known_hosts` (the snapshot) and nothing of the user's SSH configuration.
// The socket is the session's from then on, even when this fails.
Result<void> set_up_session(detail::SessionPtr& session, base::UniqueFd& sock, const Route& route,
                            const std::string& known_hosts, std::chrono::milliseconds timeout) {
  ssh_session s = session.get();
  bool no = false;
  long secs = std::max<long>(1, static_cast<long>(timeout.count() / 1000));
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
      !detail::hand_socket(session, sock)) {
    return ssh_failure(s, "Cannot set up the SSH session");
  }
  // The socket is ours: libssh's host and port only name the host in
  // known_hosts.
  if (ssh_options_set(s, SSH_OPTIONS_HOST, route.key_name.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &route.key_port) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, route.user.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, CIPHERS) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, CIPHERS) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs) < 0) {
    return ssh_failure(s, "Cannot set up the SSH session");
  }
  ssh_set_blocking(s, 0);
  return {};
}

// The key exchange of a set-up session with the server at `where`, within
// `timeout`.
Result<void> handshake(ssh_session s, const std::string& where, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int rc;
  while ((rc = ssh_connect(s)) == SSH_AGAIN) {
    if (!wait_socket(s, deadline)) {
      return Error{ErrorKind::timeout, where + " did not complete the SSH handshake within " +
                                           seconds_text(timeout) + " s"};
    }
  }
  if (rc != SSH_OK) {
    if (auto refused = algorithms_refused(ssh_get_error(s), where)) {
      return Error{ErrorKind::ssh, *refused};
    }
    return ssh_failure(s, "The SSH handshake with " + where + " failed");
  }
  return {};
}

// The handshake and the host-key check of one hop (a jump host or the host
// itself) over a connected socket, each within `timeout`.
Result<Opened> open_session(const Route& route, base::UniqueFd sock,
                            std::chrono::milliseconds timeout) {
  // Freed on failure, else handed to the loop or a tunnel.
  detail::SessionPtr session(ssh_new());
  ssh_session s = session.get();
  if (!s) return Error{ErrorKind::other, "Cannot make an SSH session"};
  const std::string home = home_directory();
  const std::string known_hosts = home + "/.ssh/known_hosts";
  // Read and checked before the handshake, where libssh looks at it for the
  // key types to prefer; libssh then reads the snapshot of what was checked.
  auto known_read = read_known_hosts(known_hosts);
  if (!known_read.ok()) return known_read.error();
  const std::string& known_file = known_read.value();
  const KnownHostsSnapshot snapshot(known_hosts, known_file);
  auto set_up = set_up_session(session, sock, route, snapshot.path(), timeout);
  if (!set_up.ok()) return set_up.error();
  auto readable = detail::refuse_unreadable_lines(s, known_hosts, known_file);
  if (!readable.ok()) return readable.error();
  const std::string where = route.host + " port " + std::to_string(route.port);
  auto shaken = handshake(s, where, timeout);
  if (!shaken.ok()) return shaken.error();

  // A host seen for the first time has its key recorded by check_host_key;
  // the connection keeps that key's fingerprint for the user to see.
  auto recorded = check_host_key(s, known_hosts, known_file);
  if (!recorded.ok()) return recorded.error();
  Opened opened;
  if (recorded.value()) opened.new_host_key = host_key_fingerprint(s);
  opened.session = std::move(session);
  opened.where = where;
  return opened;
}

detail::Credentials credentials_for(const Route& route, const Login& login) {
  return detail::Credentials{login.password, login.use_keys, route.key_files};
}

// A ProxyJump hop, "[user@]host[:port]" (or "ssh://" before it), logged in
// the way the host itself is. Its own configuration applies to it, all but
// a ProxyJump of its own.
Result<std::pair<Route, Login>> jump_route(const std::string& spec, const Login& login) {
  std::string rest = spec.rfind("ssh://", 0) == 0 ? spec.substr(6) : spec;
  Login hop{"", 22, "", login.password, login.use_keys};
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    hop.user = rest.substr(0, at);
    rest.erase(0, at + 1);
  }
  std::string port_text;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      return Error{ErrorKind::ssh, "The ProxyJump host " + spec + " cannot be read"};
    }
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
    rest = rest.substr(1, close - 1);
  } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
    port_text = rest.substr(colon + 1);
    rest.erase(colon);
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
      return Error{ErrorKind::ssh, "The ProxyJump host " + spec + " has no valid port"};
    }
    hop.port = std::stoi(port_text);
  }
  hop.host = rest;
  auto route = route_for(hop, false);
  if (!route.ok()) return route.error();
  return std::make_pair(std::move(route).value(), std::move(hop));
}

}  // namespace

namespace {

// Everything of a connection up to its login: the host's session with its
// key checked, the tunnels it rides on, and the login under way.
struct Prepared {
  Route route;
  Opened opened;
  std::vector<std::unique_ptr<detail::Tunnel>> tunnels;
  std::unique_ptr<detail::LoginAttempt> attempt;
};

// A socket to the route's host: over TCP, or through each of its jump hosts
// in turn, each logged in, their tunnels put in `tunnels` first hop first.
Result<base::UniqueFd> reach(const Route& route, const Login& login,
                             std::chrono::milliseconds timeout,
                             std::vector<std::unique_ptr<detail::Tunnel>>& tunnels) {
  // The hops in order, each reached through the one before; the first over
  // TCP, as the host itself is without any.
  std::vector<std::pair<Route, Login>> hops;
  for (const auto& spec : route.jumps) {
    auto hop = jump_route(spec, login);
    if (!hop.ok()) return hop.error();
    hops.push_back(std::move(hop).value());
  }
  const Route& first = hops.empty() ? route : hops.front().first;
  auto connected = detail::connect_tcp(first.host, first.port, timeout);
  if (!connected.ok()) return connected.error();
  base::UniqueFd sock = std::move(connected).value();
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto at_hop = [&](Error e) {
      e.text = "At the jump host " + hops[i].second.host + ": " + e.text;
      return e;
    };
    auto opened = open_session(hops[i].first, std::move(sock), timeout);
    if (!opened.ok()) return at_hop(opened.error());
    auto logged_in =
        detail::log_in(opened.value().session.get(), credentials_for(hops[i].first, hops[i].second),
                       timeout, opened.value().where);
    if (!logged_in.ok()) return at_hop(logged_in.error());
    const Route& next = i + 1 < hops.size() ? hops[i + 1].first : route;
    auto tunnel = detail::Tunnel::open(std::move(opened.value().session), next.host, next.port,
                                       Clock::now() + timeout, hops[i].second.host, sock);
    if (!tunnel.ok()) return tunnel.error();
    tunnels.push_back(std::move(tunnel).value());
  }
  return sock;
}

Result<Prepared> prepare(const Login& login, std::chrono::milliseconds timeout) {
  // libssh writes to its socket with plain send(): a server that vanishes
  // mid-write must fail that write with EPIPE, not end the process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  std::call_once(ssh_init_once, [] { ssh_init(); });

  auto routed = route_for(login, true);
  if (!routed.ok()) return routed.error();
  Prepared p;
  p.route = std::move(routed).value();
  const Route& route = p.route;

  auto reached = reach(route, login, timeout, p.tunnels);
  if (!reached.ok()) return reached.error();
  base::UniqueFd sock = std::move(reached).value();

  auto opened = open_session(route, std::move(sock), timeout);
  if (!opened.ok()) return opened.error();
  p.opened = std::move(opened).value();
  p.attempt = std::make_unique<detail::LoginAttempt>(
      p.opened.session.get(), credentials_for(route, login), timeout, p.opened.where);
  return p;
}

// The connection of a login that is done.
Result<std::shared_ptr<Connection>> finish(Prepared p, detail::Liveness liveness,
                                           detail::RoundHook each_round) {
  std::optional<std::string> banner = std::move(p.attempt->logged_in().banner);
  p.attempt.reset();
  // libssh keeps the last banner the server sent: PAM's messages during the
  // login (an expired password's "You are required to change your password
  // immediately") come after the one sent before it.
  if (char* last = ssh_get_issue_banner(p.opened.session.get())) {
    std::string text(last, strnlen(last, detail::MAX_BANNER));
    ssh_string_free_char(last);
    if (!text.empty()) banner = std::move(text);
  }
  std::shared_ptr<SessionLoop> loop;
  try {
    // What the server sent at login, for a file session that it ends
    // before the file service started (an expired password's reason).
    std::string login_banner =
        banner ? banner->substr(0, std::min(banner->size(), detail::MAX_LOGIN_BANNER)) : "";
    loop = std::make_shared<SessionLoop>(std::move(p.opened.session), liveness,
                                         std::move(each_round), std::move(login_banner));
  } catch (const std::exception& e) {
    return Error{ErrorKind::other,
                 std::string("Cannot start the connection's thread: ") + e.what()};
  }
  return detail::make_connection(std::move(loop), std::move(p.opened.new_host_key),
                                 std::move(banner), p.route.user, std::move(p.tunnels));
}

class PendingLoginImpl final : public PendingLogin {
 public:
  PendingLoginImpl(Prepared p, LoginQuestion q) : p_(std::move(p)), question_(std::move(q)) {}

  const LoginQuestion& question() const override { return question_; }

  Result<std::shared_ptr<Connection>> answer(const std::string& text) override {
    if (!p_.attempt) return Error{ErrorKind::other, "The login is over"};
    auto next = p_.attempt->answer(text);
    if (!next.ok()) {
      p_.attempt.reset();
      return next.error();
    }
    if (next.value()) {
      question_ = *next.value();
      return std::shared_ptr<Connection>();
    }
    auto done = finish(std::move(p_), detail::Liveness{}, {});
    p_.attempt.reset();
    return done;
  }

 private:
  Prepared p_;
  LoginQuestion question_;
};

}  // namespace

Result<LoginStep> open_connection_asking(const Login& login, std::chrono::milliseconds timeout,
                                         std::optional<std::string>* new_host_key) {
  auto prepared = prepare(login, timeout);
  if (!prepared.ok()) return prepared.error();
  if (new_host_key) *new_host_key = prepared.value().opened.new_host_key;
  auto ran = prepared.value().attempt->run();
  if (!ran.ok()) return ran.error();
  LoginStep step;
  if (ran.value()) {
    step.pending =
        std::make_unique<PendingLoginImpl>(std::move(prepared).value(), std::move(*ran.value()));
    return step;
  }
  auto done = finish(std::move(prepared).value(), detail::Liveness{}, {});
  if (!done.ok()) return done.error();
  step.connection = std::move(done).value();
  return step;
}

Result<std::shared_ptr<Connection>> detail::open_connection(const Login& login,
                                                            std::chrono::milliseconds timeout,
                                                            detail::Liveness liveness,
                                                            detail::RoundHook each_round) {
  auto prepared = prepare(login, timeout);
  if (!prepared.ok()) return prepared.error();
  auto ran = prepared.value().attempt->run();
  if (!ran.ok()) return ran.error();
  if (ran.value()) {
    return Error{ErrorKind::login_method, "The server asks for more than the password (\"" +
                                              ran.value()->prompt +
                                              "\"), which cannot be answered here."};
  }
  return finish(std::move(prepared).value(), liveness, std::move(each_round));
}

}  // namespace quillmere::ssh
