// connect_view and disconnect_view: the connect page, saved profiles, and
// registering the new connection under the browser's session key.

#include <string.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/mutex.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "explorer/version.hpp"
#include "internal/leftovers.hpp"
#include "internal/paths.hpp"
#include "internal/registry.hpp"
#include "internal/text.hpp"
#include "internal/views.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh_config.hpp"

namespace quillmere::explorer {
namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr const char* CONNECT_PAGE = "explorer/connect.html";

// A connect attempt's failure as the page reports it: every kind but these
// seven is reported as other.
std::string message_for(const base::Error& e) {
  switch (e.kind) {
    case base::ErrorKind::bad_input:
    case base::ErrorKind::login_method:
      return e.text;
    case base::ErrorKind::authentication:
      return "Authentication failed. Check your username and password.";
    case base::ErrorKind::ssh:
      return "SSH error: " + e.text;
    case base::ErrorKind::timeout:
      return "Connection timed out. Check the host and port.";
    case base::ErrorKind::os:
      return "Connection refused. Is the host reachable? (" + e.text + ")";
    default:
      break;
  }
  return "Unexpected error: " + e.text;
}

// An optional sign followed by decimal digits. Values beyond the range of a
// port are kept as out of range, so the network layer refuses them.
std::optional<long long> parse_port(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    if (value < 1000000) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

base::Error bad_port(const std::string& text) {
  return {base::ErrorKind::bad_input, "Port must be a whole number, not '" + text + "'."};
}

// Empty in the sense of a JSON value that holds nothing.
bool is_empty_entry(const nlohmann::ordered_json& e) {
  if (e.is_null()) return true;
  if (e.is_object() || e.is_array() || e.is_string())
    return e.empty() || (e.is_string() && e.get_ref<const std::string&>().empty());
  if (e.is_boolean()) return !e.get<bool>();
  if (e.is_number_integer() || e.is_number_unsigned()) return e.get<long long>() == 0;
  if (e.is_number_float()) return e.get<double>() == 0.0;
  return false;
}

std::string json_text(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Target {
  std::string host;
  long long port = 22;
  // The port as the form or the profile gave it, for a refusal to quote
  // (the number itself stops growing past the range of ports).
  std::string port_text = "22";
  std::string username;
  std::string password;
  bool use_keys = false;  // log in with the user's SSH keys first
  // A profile of this name that exists already: saved over only once the
  // login succeeded, so a mistyped attempt never replaces what works.
  std::string save_after_login;
};

// Flags of the form and of the profile file hold when they are exactly true.
bool form_flag(web::Request& request, const char* name) { return request.form(name) == "True"; }

base::Result<Target> target_from_profile(ProfileStore& profiles, const nlohmann::ordered_json& set,
                                         const std::optional<std::string>& name) {
  if (!name || !set.is_object() || !set.contains(*name) || is_empty_entry(set.at(*name))) {
    return base::Error{base::ErrorKind::bad_input, "Profile not found."};
  }
  const auto& entry = set.at(*name);
  if (!entry.is_object()) {
    return base::Error{base::ErrorKind::other, "the profile entry is not an object"};
  }
  Target t;
  if (!entry.contains("host")) return base::Error{base::ErrorKind::other, "'host'"};
  t.host = json_text(entry.at("host"));
  if (!entry.contains("port")) return base::Error{base::ErrorKind::other, "'port'"};
  const auto& port = entry.at("port");
  t.port_text = port.is_string() ? trim(port.get<std::string>()) : port.dump();
  if (port.is_number_integer() || port.is_number_unsigned()) {
    t.port = port.get<long long>();
  } else if (port.is_number_float()) {
    t.port = static_cast<long long>(port.get<double>());
  } else if (port.is_boolean()) {
    t.port = port.get<bool>() ? 1 : 0;
  } else if (port.is_string()) {
    const std::string text = trim(port.get<std::string>());
    const auto parsed = parse_port(text);
    if (!parsed) return bad_port(text);
    t.port = *parsed;
  } else {
    return base::Error{base::ErrorKind::other, "the port of the profile is not a number"};
  }
  if (!entry.contains("username")) return base::Error{base::ErrorKind::other, "'username'"};
  t.username = json_text(entry.at("username"));
  if (const auto flag = entry.find("use_keys"); flag != entry.end()) {
    t.use_keys = flag->is_boolean() && flag->get<bool>();
  }
  auto password = profiles.load_profile_password(*name, entry);
  if (!password.ok()) return password.error();
  // A profile that logs in with keys may have no password saved.
  if (!password.value() && !t.use_keys) return base::Error{base::ErrorKind::other, "'password'"};
  t.password = std::move(password.value()).value_or("");
  return t;
}

base::Result<Target> target_from_form(ProfileStore& profiles, web::Request& request) {
  Target t;
  t.host = trim(request.form("host").value_or(""));
  const std::string port_text = trim(request.form("port").value_or("22"));
  t.username = trim(request.form("username").value_or(""));
  t.password = request.form("password").value_or("");
  t.use_keys = form_flag(request, "use_keys");
  // With keys, the SSH configuration or the local account may give the
  // user name, and the password is only a fallback.
  if (t.use_keys && t.host.empty())
    return base::Error{base::ErrorKind::bad_input, "Host is required."};
  if (!t.use_keys && (t.host.empty() || t.username.empty() || t.password.empty())) {
    return base::Error{base::ErrorKind::bad_input, "Host, username and password are required."};
  }
  const auto port = parse_port(port_text);
  if (!port) return bad_port(port_text);
  t.port = *port;
  t.port_text = port_text;
  const std::string profile_name = trim(request.form("profile_name").value_or(""));
  if (!profile_name.empty()) {
    auto set = profiles.load_profiles();
    if (!set.ok()) return set.error();
    if (set.value().contains(profile_name)) {
      t.save_after_login = profile_name;
      return t;
    }
    auto saved =
        profiles.save_profile(profile_name, t.host, t.port, t.username, t.password, t.use_keys);
    if (!saved.ok()) return saved.error();
  }
  return t;
}

// Logins that wait for the user's answer to a question of the server (a
// one-time code). Each is kept PENDING_LOGIN_TTL under a token of its own
// that its page carries; at most MAX_PENDING_LOGINS at once, the oldest
// given up first. Any request thread; the lock is held around the map only,
// never while a login is answered or dropped.
constexpr auto PENDING_LOGIN_TTL = std::chrono::minutes(2);
constexpr std::size_t MAX_PENDING_LOGINS = 16;

struct Pending {
  std::unique_ptr<ssh::PendingLogin> login;
  Target target;
  // The fingerprint of the key recorded for a host met for the first time
  // on the way to the question, for the page a failed answer shows.
  std::optional<std::string> new_host_key;
  std::chrono::steady_clock::time_point since;

  Pending() = default;
  Pending(Pending&&) = default;
  Pending& operator=(Pending&&) = default;
  ~Pending() {
    if (!target.password.empty()) explicit_bzero(target.password.data(), target.password.size());
  }
};

class PendingLogins {
 public:
  std::string put(Pending p) {
    std::string token = base::to_hex(base::random_bytes(32));
    std::vector<Pending> dropped;
    {
      base::MutexLock lock(mutex_);
      drop_expired(dropped);
      while (entries_.size() >= MAX_PENDING_LOGINS) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->second.since < oldest->second.since) oldest = it;
        }
        dropped.push_back(std::move(oldest->second));
        entries_.erase(oldest);
      }
      p.since = std::chrono::steady_clock::now();
      entries_.emplace(token, std::move(p));
    }
    return token;
  }

  // The token's login, taken out; none when it is unknown or too old.
  std::optional<Pending> take(const std::string& token) {
    std::vector<Pending> dropped;
    base::MutexLock lock(mutex_);
    drop_expired(dropped);
    const auto found = entries_.find(token);
    if (found == entries_.end()) return std::nullopt;
    Pending p = std::move(found->second);
    entries_.erase(found);
    return p;
  }

 private:
  void drop_expired(std::vector<Pending>& dropped) REQUIRES(mutex_) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.since < PENDING_LOGIN_TTL) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
  }

  base::Mutex mutex_;
  std::map<std::string, Pending> entries_ GUARDED_BY(mutex_);
};

PendingLogins PENDING_LOGINS;

// A server's text for the page: valid UTF-8 only.
std::string page_text(const std::string& text) {
  return is_valid_utf8(text) ? text : drop_invalid_utf8(text);
}

// A profile member as the page shows it: a text as it is, anything else
// as JSON.
std::string shown_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The page's "profiles": one row per profile in the file's order (a plain
// JSON object would sort them by name), {"name", "host", "port",
// "username", "use_keys"}, the middle three as texts of what the file
// holds. A "password" member never reaches the page.
nlohmann::json profile_rows(const nlohmann::ordered_json& set) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [name, entry] : set.items()) {
    nlohmann::json row;
    row["name"] = name;
    for (const char* member : {"host", "port", "username"}) {
      const bool found = entry.is_object() && entry.contains(member);
      row[member] = found ? shown_text(nlohmann::json(entry.at(member))) : std::string();
    }
    const auto flag = entry.is_object() ? entry.find("use_keys") : entry.end();
    row["use_keys"] = flag != entry.end() && flag->is_boolean() && flag->get<bool>();
    rows.push_back(std::move(row));
  }
  return rows;
}

// The page's "aliases": the Host names of the user's SSH configuration,
// each connected to with keys in one click.
nlohmann::json alias_rows() {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& name : ssh::configured_aliases()) rows.push_back({{"name", name}});
  return rows;
}

// The connect page's context over the profile set `set`.
nlohmann::json connect_context(const nlohmann::ordered_json& set) {
  nlohmann::json context;
  context["profiles"] = profile_rows(set);
  context["has_profiles"] = !context["profiles"].empty();
  context["aliases"] = alias_rows();
  context["has_aliases"] = !context["aliases"].empty();
  context["version"] = VERSION;
  return context;
}

// A damaged profile file ends every request to the page; the answer says
// which file, and nothing else of it.
web::Answer profile_file_failure(const ProfileStore& profiles, const base::Error& e) {
  return web::Answer::text(500, "Quillmere cannot read its profile file " +
                                    profiles.file().string() + ": " + e.text +
                                    "\nMend or remove the file, then reload this page.\n");
}

}  // namespace

web::Answer connect_view(web::Request& request, ProfileStore& profiles) {
  auto set = profiles.load_profiles();
  if (!set.ok()) return profile_file_failure(profiles, set.error());

  const auto page = [&](std::optional<std::string> error) {
    auto fresh = profiles.load_profiles();
    if (!fresh.ok()) return profile_file_failure(profiles, fresh.error());
    nlohmann::json context = connect_context(fresh.value());
    if (error) context["error"] = *error;
    return web::Answer::page_of(CONNECT_PAGE, std::move(context));
  };

  if (request.method() != "POST") {
    return web::Answer::page_of(CONNECT_PAGE, connect_context(set.value()));
  }

  const auto action = request.form("action");
  if (action == "delete_profile") {
    if (const auto name = request.form("profile_name")) {
      auto removed = profiles.remove_profile(*name);
      if (!removed.ok()) return profile_file_failure(profiles, removed.error());
    }
    return page(std::nullopt);
  }

  // Registers a connection that logged in under a fresh session key.
  const auto logged_in = [&](std::shared_ptr<ssh::Connection> connection, Target& t,
                             const std::function<web::Answer(const base::Error&)>& failed) {
    // A browser that gave up on the attempt (its Cancel) is not connected
    // behind its back.
    if (request.client_gone()) {
      connection->close();
      return failed({base::ErrorKind::other, "the attempt was cancelled"});
    }
    // Every login gets a key of its own: a key known before it (planted in
    // the browser, or seen by someone) never leads to the new connection.
    // The session's earlier connection, if any, is closed as on a
    // re-connect.
    const auto previous = request.session_key();
    const std::string key = request.issue_session_key();
    const std::string user = t.username.empty() ? connection->user() : t.username;
    // The login worked: an existing profile named in the form takes it now.
    // A failure to save leaves the connection as it is.
    if (!t.save_after_login.empty()) {
      (void)profiles.save_profile(t.save_after_login, t.host, t.port, t.username, t.password,
                                  t.use_keys);
    }
    // Staging files that a lost connection of this account left behind.
    if (auto left = take_leftovers(leftover_account(user, t.host, static_cast<int>(t.port)));
        !left.empty()) {
      if (auto files = connection->open_file_session(); files.ok()) {
        for (const auto& path : left) (void)files.value()->remove(path);
        files.value()->close();
      }
    }
    auto entry = std::make_shared<ActiveConnection>(std::move(connection), std::move(t.password),
                                                    user, t.host, static_cast<int>(t.port));
    entry->use_keys = t.use_keys;
    register_connection(key, std::move(entry), previous);
    return redirect_to_explorer();
  };
  // The connect page asking the server's question, the login kept for the
  // answer.
  const auto ask = [&](std::unique_ptr<ssh::PendingLogin> login, Target t,
                       std::optional<std::string> new_host_key) {
    const ssh::LoginQuestion q = login->question();
    Pending p;
    p.login = std::move(login);
    p.target = std::move(t);
    p.new_host_key = std::move(new_host_key);
    const std::string host = p.target.host;
    const std::string token = PENDING_LOGINS.put(std::move(p));
    auto answer = page(std::nullopt);
    if (answer.page.empty()) return answer;
    answer.context["question"] = {{"token", token},
                                  {"host", host},
                                  {"name", page_text(q.name)},
                                  {"instruction", page_text(q.instruction)},
                                  {"prompt", page_text(q.prompt)},
                                  {"echo", q.echo}};
    return answer;
  };

  if (action == "answer_login") {
    auto pending = PENDING_LOGINS.take(request.form("login_token").value_or(""));
    if (!pending) {
      return page(std::string("The login waited too long for the answer. Connect again."));
    }
    // A host met for the first time on the way here had its key recorded
    // already: a failed answer shows it, as a failed password login does.
    const auto failed = [&](const base::Error& e) {
      auto answer = page(message_for(e));
      if (answer.page.empty() || !pending->new_host_key) return answer;
      answer.context["new_host_key"] = {{"host", pending->target.host},
                                        {"fingerprint", *pending->new_host_key}};
      return answer;
    };
    auto answered = pending->login->answer(request.form("answer").value_or(""));
    if (!answered.ok()) return failed(answered.error());
    if (!answered.value()) {
      return ask(std::move(pending->login), std::move(pending->target),
                 std::move(pending->new_host_key));
    }
    return logged_in(std::move(answered.value()), pending->target, failed);
  }

  const bool typed_in = action != "load_profile";
  auto target = typed_in ? target_from_form(profiles, request)
                         : target_from_profile(profiles, set.value(), request.form("profile_name"));
  if (!target.ok()) return page(message_for(target.error()));
  Target& t = target.value();
  // From here on a typed-in attempt has saved its profile, when it named one:
  // a failure says so beside its message.
  const std::string saved =
      typed_in && t.save_after_login.empty() ? trim(request.form("profile_name").value_or("")) : "";
  // A host met for the first time had its key recorded before the login
  // was tried: a failed login shows it too, as the first listing would.
  std::optional<std::string> new_host_key;
  const auto failed = [&](const base::Error& e) {
    auto answer = page(message_for(e));
    if (answer.page.empty()) return answer;
    if (!saved.empty()) answer.context["saved_profile"] = saved;
    if (new_host_key) {
      answer.context["new_host_key"] = {{"host", t.host}, {"fingerprint", *new_host_key}};
    }
    return answer;
  };

  if (t.port < 0 || t.port > 65535) {
    return failed({base::ErrorKind::os, "port must be 0-65535, not " + t.port_text});
  }
  auto opened = ssh::open_connection_asking(
      ssh::Login{t.host, static_cast<int>(t.port), t.username, t.password, t.use_keys},
      CONNECT_TIMEOUT, &new_host_key);
  if (!opened.ok()) return failed(opened.error());
  if (opened.value().pending) {
    return ask(std::move(opened.value().pending), std::move(t), std::move(new_host_key));
  }
  return logged_in(std::move(opened.value().connection), t, failed);
}

web::Answer disconnect_view(web::Request& request) {
  // The link's GET (and HEAD), or a POST, which carries the anti-forgery
  // token; OPTIONS and TRACE pass the pipeline without one and change
  // nothing anywhere.
  const std::string& method = request.method();
  if (method != "GET" && method != "HEAD" && method != "POST") {
    auto answer = web::Answer::text(405, "Method not allowed");
    answer.headers.emplace_back("Allow", "GET, HEAD, POST");
    return answer;
  }
  unregister_connection(request.session_key());
  request.flush_session();
  return redirect_to_connect();
}

}  // namespace quillmere::explorer
