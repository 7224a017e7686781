// log_in: the user-authentication methods in ssh's order, each step
// non-blocking within the login's deadline.

#include "internal/login.hpp"

#include <poll.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/format.hpp"

namespace quillmere::ssh::detail {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

using KeyPtr = std::unique_ptr<ssh_key_struct, void (*)(ssh_key)>;

// The deleter runs at each way out of a scope, so try_keys can return or continue without freeing
// the key by hand.
KeyPtr owned_key(ssh_key key) { return KeyPtr(key, ssh_key_free); }

// stat() follows symbolic links, so a link to a regular file counts; a missing path or a directory
// gives false.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The methods of a userauth list, by their protocol names.
std::string method_names(int methods) {
  std::string out;
  // Appends a name only when its bit is set, with a comma from the second name on: a mask of
  // public key and password gives "publickey, password".
  const auto add = [&](int bit, const char* name) {
    if (!(methods & bit)) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(SSH_AUTH_METHOD_PUBLICKEY, "publickey");
  add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
  add(SSH_AUTH_METHOD_PASSWORD, "password");
  add(SSH_AUTH_METHOD_HOSTBASED, "hostbased");
  add(SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic");
  return out.empty() ? "none that Quillmere knows" : out;
}

std::string bounded(const char* text) {
  std::string out = text ? text : "";
  if (out.size() > MAX_QUESTION_TEXT) out.resize(MAX_QUESTION_TEXT);
  return out;
}

}  // namespace

// The deadline starts here, not in run(), and all steps up to the first question share it. The
// session is only borrowed: it must outlive the attempt, which never frees it.
LoginAttempt::LoginAttempt(ssh_session s, Credentials credentials,
                           std::chrono::milliseconds timeout, std::string where)
    : s_(s),
      c_(std::move(credentials)),
      timeout_(timeout),
      where_(std::move(where)),
      deadline_(Clock::now() + timeout) {}

// explicit_bzero because the compiler may drop a plain memset on memory that is about to be freed.
// It clears this object's copy of the password only.
LoginAttempt::~LoginAttempt() {
  if (!c_.password.empty()) explicit_bzero(c_.password.data(), c_.password.size());
}

// An empty optional means logged in, a question means that answer() must carry on, and a refusal
// comes back as an error.
Result<std::optional<Question>> LoginAttempt::run() {
  // The "none" request must come first: the server's reply to it is what fills the list that
  // ssh_userauth_list reads.
  auto none = step([&] { return ssh_userauth_none(s_, nullptr); });
  if (!none.ok()) return none.error();
  take_banner();
  if (none.value() == SSH_AUTH_SUCCESS) return std::optional<Question>();
  methods_ = ssh_userauth_list(s_, nullptr);

  // Both checks read methods_ afresh, because a key accepted as a partial success makes try_keys
  // replace the list with what the server still wants.
  if (c_.use_keys && (methods_ & SSH_AUTH_METHOD_PUBLICKEY)) {
    auto keys = try_keys();
    if (!keys.ok()) return keys.error();
    if (keys.value()) return std::optional<Question>();
  }
  if (!c_.password.empty() && (methods_ & SSH_AUTH_METHOD_INTERACTIVE)) {
    auto kbd = keyboard_interactive();
    if (!kbd.ok()) return kbd.error();
    if (kbd.value() == Outcome::asks) return question_;
    if (kbd.value() == Outcome::in) return std::optional<Question>();
  }
  return after_keyboard_interactive();
}

// Resumes the round that fill_prompts left open. With two prompts, the password in prompt 0 and a
// question at prompt 1, next_prompt_ is still 1 here; the answer goes in there, the index becomes
// 2 and the round is complete.
Result<std::optional<Question>> LoginAttempt::answer(const std::string& text) {
  if (!question_) return Error{ErrorKind::other, "The login asked nothing to answer"};
  // A fresh time-out for each answer, or the time the user spent typing would count against the
  // server.
  deadline_ = Clock::now() + timeout_;
  if (ssh_userauth_kbdint_setanswer(s_, static_cast<unsigned>(next_prompt_), text.c_str()) < 0) {
    return Error{ErrorKind::ssh, "Cannot answer the login prompt of " + where_};
  }
  question_.reset();
  ++next_prompt_;
  auto filled = fill_prompts();
  if (!filled.ok()) return filled.error();
  Outcome outcome = filled.value();
  // From fill_prompts, `in` only says that every prompt has an answer. keyboard_interactive then
  // sends them, and its `in` means logged in.
  if (outcome == Outcome::in) {
    auto kbd = keyboard_interactive();
    if (!kbd.ok()) return kbd.error();
    outcome = kbd.value();
  }
  if (outcome == Outcome::asks) return question_;
  if (outcome == Outcome::in) return std::optional<Question>();
  // What the user answered was refused: the password is not to blame.
  return Error{ErrorKind::authentication,
               "The server refused the password or the answer to its question"};
}

Result<std::optional<Question>> LoginAttempt::after_keyboard_interactive() {
  // password_refused_ keeps a password that keyboard-interactive already had refused from being
  // sent a second time.
  if (!c_.password.empty() && !password_refused_ && (methods_ & SSH_AUTH_METHOD_PASSWORD)) {
    auto pw = step([&] { return ssh_userauth_password(s_, nullptr, c_.password.c_str()); });
    if (!pw.ok()) return pw.error();
    if (pw.value() == SSH_AUTH_SUCCESS) return std::optional<Question>();
    if (pw.value() == SSH_AUTH_PARTIAL) refresh_methods();
    password_refused_ = true;
  }
  return refusal();
}

// Repeats the same libssh call until it stops asking for more time, as non-blocking mode requires.
// Only SSH_AUTH_ERROR and a passed deadline become errors; denied, partial and info come back as
// values that the caller must tell apart.
template <class Call>
Result<int> LoginAttempt::step(Call call) {
  int rc;
  while ((rc = call()) == SSH_AUTH_AGAIN) {
    if (!wait_socket(s_, deadline_)) {
      return Error{ErrorKind::timeout, where_ + " did not answer the login within " +
                                           base::seconds_text(timeout_) + " s"};
    }
  }
  if (rc == SSH_AUTH_ERROR) {
    const char* why = ssh_get_error(s_);
    return Error{ErrorKind::ssh,
                 "Login at " + where_ + " failed" + (why && *why ? std::string(": ") + why : "")};
  }
  return rc;
}

// libssh hands over an allocated string, so it is copied and then freed with libssh's own
// function. An empty banner leaves done_.banner as it was.
void LoginAttempt::take_banner() {
  char* banner = ssh_get_issue_banner(s_);
  if (!banner) return;
  std::string text(banner);
  ssh_string_free_char(banner);
  if (text.size() > MAX_BANNER) text.resize(MAX_BANNER);
  if (!text.empty()) done_.banner = std::move(text);
}

// After a partial success the server names what it wants next.
void LoginAttempt::refresh_methods() { methods_ = ssh_userauth_list(s_, nullptr); }

// The agent's keys, then each key file there is. True once logged in.
Result<bool> LoginAttempt::try_keys() {
  if (const char* agent = std::getenv("SSH_AUTH_SOCK"); agent && *agent) {
    auto rc = step([&] { return ssh_userauth_agent(s_, nullptr); });
    if (!rc.ok()) return rc.error();
    if (rc.value() == SSH_AUTH_SUCCESS) return true;
    if (rc.value() == SSH_AUTH_PARTIAL) refresh_methods();
    keys_offered_ = true;
  }
  for (const auto& file : c_.key_files) {
    // Checked for each file, since a partial success on an earlier key may have taken public keys
    // off the list.
    if (!(methods_ & SSH_AUTH_METHOD_PUBLICKEY)) break;
    if (!is_file(file)) continue;
    // The public half, when it lies beside the file, asks the server first,
    // so a key it would not take never needs its passphrase.
    ssh_key pub = nullptr;
    if (ssh_pki_import_pubkey_file((file + ".pub").c_str(), &pub) == SSH_OK) {
      const KeyPtr owned = owned_key(pub);
      auto offered = step([&] { return ssh_userauth_try_publickey(s_, nullptr, pub); });
      if (!offered.ok()) return offered.error();
      keys_offered_ = true;
      // Success here means only that the server would take this key; the login itself needs the
      // signature made with the private half below.
      if (offered.value() != SSH_AUTH_SUCCESS) continue;
    }
    ssh_key key = nullptr;
    // The password field doubles as the passphrase. With neither a passphrase nor a callback
    // given, the import cannot prompt.
    const char* passphrase = c_.password.empty() ? nullptr : c_.password.c_str();
    if (ssh_pki_import_privkey_file(file.c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK) {
      // refusal() names this file; when several fail to load, the last one is kept.
      locked_key_ = file;
      continue;
    }
    const KeyPtr owned = owned_key(key);
    auto rc = step([&] { return ssh_userauth_publickey(s_, nullptr, key); });
    if (!rc.ok()) return rc.error();
    keys_offered_ = true;
    if (rc.value() == SSH_AUTH_SUCCESS) return true;
    if (rc.value() == SSH_AUTH_PARTIAL) refresh_methods();
  }
  return false;
}

// Rounds of keyboard-interactive until the server decides or asks what the
// password cannot answer. Rounds with no prompt (a message only) are
// answered empty, as ssh does.
Result<LoginAttempt::Outcome> LoginAttempt::keyboard_interactive() {
  for (;;) {
    // The first call opens the exchange; each later one sends the answers set since and brings the
    // next round or the verdict.
    auto rc = step([&] { return ssh_userauth_kbdint(s_, nullptr, nullptr); });
    if (!rc.ok()) return rc.error();
    if (rc.value() == SSH_AUTH_SUCCESS) return Outcome::in;
    if (rc.value() != SSH_AUTH_INFO) {
      if (rc.value() == SSH_AUTH_PARTIAL) refresh_methods();
      // A password refused with no question asked is the password's fault.
      if (password_sent_ && !asked_) password_refused_ = true;
      return Outcome::out;
    }
    prompts_ = ssh_userauth_kbdint_getnprompts(s_);
    next_prompt_ = 0;
    auto filled = fill_prompts();
    if (!filled.ok()) return filled.error();
    if (filled.value() == Outcome::asks) return Outcome::asks;
  }
}

// Fills the round's prompts from next_prompt_ on: the first hidden one with
// the password (once per login), any other makes the question. `in`: the
// round is complete.
Result<LoginAttempt::Outcome> LoginAttempt::fill_prompts() {
  // Starts at next_prompt_ without resetting it, so that answer() can continue in the middle of a
  // round.
  for (; next_prompt_ < prompts_; ++next_prompt_) {
    const auto i = static_cast<unsigned>(next_prompt_);
    char echo = 0;
    const char* prompt = ssh_userauth_kbdint_getprompt(s_, i, &echo);
    // password_sent_ lasts across rounds: a hidden "Password:" gets the password, and a hidden
    // "Code:" after it, even in a later round, becomes a question. A prompt with echo never gets
    // the password.
    if (echo || password_sent_) {
      question_ =
          Question{bounded(ssh_userauth_kbdint_getname(s_)),
                   bounded(ssh_userauth_kbdint_getinstruction(s_)), bounded(prompt), echo != 0};
      asked_ = true;
      return Outcome::asks;
    }
    if (ssh_userauth_kbdint_setanswer(s_, i, c_.password.c_str()) < 0) {
      return Error{ErrorKind::ssh, "Cannot answer the login prompt of " + where_};
    }
    password_sent_ = true;
  }
  return Outcome::in;
}

// The order of the cases matters: the first that fits is reported, and later ones rely on the
// earlier ones not having applied.
Error LoginAttempt::refusal() const {
  const bool by_password = methods_ & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE);
  if (password_refused_) {
    return Error{ErrorKind::authentication, "The server rejected the user name or password"};
  }
  if (!locked_key_.empty() && c_.password.empty()) {
    return Error{ErrorKind::login_method, "The key file " + locked_key_ +
                                              " has a passphrase: type it in the password field."};
  }
  // The password is not empty here, as the case above took the empty one, so it was also tried as
  // the passphrase.
  if (!locked_key_.empty()) {
    return Error{ErrorKind::authentication,
                 "The passphrase of " + locked_key_ + " and the password were refused"};
  }
  if (c_.use_keys && by_password && c_.password.empty()) {
    return Error{ErrorKind::login_method,
                 "The server took none of your SSH keys. Fill in your password to log in with "
                 "it, or add one of your keys to the account."};
  }
  if (c_.use_keys && keys_offered_) {
    return Error{ErrorKind::login_method, "The server accepts only: " + method_names(methods_) +
                                              ", and took none of your SSH keys. Add one of "
                                              "them to the account, or ask its administrator."};
  }
  if (c_.use_keys) {
    return Error{ErrorKind::login_method, "The server accepts only: " + method_names(methods_) +
                                              ", and no SSH key was found: none in an agent "
                                              "(SSH_AUTH_SOCK) nor in ~/.ssh."};
  }
  return Error{ErrorKind::login_method, "The server accepts only: " + method_names(methods_) +
                                            ". Tick \"Log in with my SSH keys\" or ask its "
                                            "administrator."};
}

namespace {}  // namespace

// False means only that the deadline passed. True means "call libssh again", not that a whole
// reply is there, which is why step() loops.
bool wait_socket(ssh_session s, Clock::time_point deadline) {
  pollfd p{};
  p.fd = ssh_get_fd(s);
  p.events = POLLIN;
  // POLLOUT is asked for only while libssh has output waiting; an idle socket is nearly always
  // writable, and poll would return at once and spin.
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) p.events |= POLLOUT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most a second and measures the time left again after each: 2500 ms
    // left gives about 1000, 1000 and 500. The bound also keeps the cast to int in range.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let libssh report it
  }
}

// The login for callers with nobody to ask: a question from the server becomes an error that
// quotes its prompt.
Result<LoggedIn> log_in(ssh_session s, const Credentials& credentials,
                        std::chrono::milliseconds timeout, const std::string& where) {
  LoginAttempt attempt(s, credentials, timeout, where);
  auto ran = attempt.run();
  if (!ran.ok()) return ran.error();
  if (ran.value()) {
    return Error{ErrorKind::login_method, "The server asks for more than the password (\"" +
                                              ran.value()->prompt +
                                              "\"), which cannot be answered here."};
  }
  // Moved out because the attempt ends with this call; the session stays with the caller.
  return std::move(attempt.logged_in());
}

}  // namespace quillmere::ssh::detail
