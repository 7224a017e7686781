#pragma once
// The user-authentication step of open_connection: which methods are tried
// with what, in ssh's order, and how a failure is told. Internal to
// src/ssh; runs on the thread that opens the connection, before the
// session's own thread takes it over.

#include <libssh/libssh.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "ssh/connection.hpp"

namespace quillmere::ssh::detail {

using Clock = std::chrono::steady_clock;

// Waits until a non-blocking session's socket can make progress; false once
// the deadline has passed.
bool wait_socket(ssh_session s, Clock::time_point deadline);

// The most of the server's pre-login banner that is kept.
inline constexpr std::size_t MAX_BANNER = 8 * 1024;

struct Credentials {
  std::string password;  // empty: none typed
  bool use_keys = false;
  // Key files to try after the agent's keys, in order; missing ones are
  // passed over.
  std::vector<std::string> key_files;
};

struct LoggedIn {
  std::optional<std::string> banner;  // at most MAX_BANNER bytes
};

using Question = LoginQuestion;

// Logs in as the session's user, as ssh would: "none" first (which also
// brings the banner and the server's list of methods), then with
// `use_keys` the agent's keys (SSH_AUTH_SOCK) and the key files (a file
// with a passphrase takes the password as it), then keyboard-interactive,
// answering the one hidden prompt with the password and asking the caller
// for any other, then password.
// Failures: authentication when the password (or every method tried) was
// refused; login_method when nothing given could be offered to what the
// server accepts (the text names its methods); timeout past the timeout of
// the step; ssh otherwise. Used by one thread at a time; the session must
// outlive it.
class LoginAttempt {
 public:
  LoginAttempt(ssh_session s, Credentials credentials, std::chrono::milliseconds timeout,
               std::string where);
  // Wipes the password it kept.
  ~LoginAttempt();
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;
  // Runs the login until it is done (nullopt) or the server asks a question.
  base::Result<std::optional<Question>> run();
  // Answers the question run() or the last answer() gave, and goes on.
  base::Result<std::optional<Question>> answer(const std::string& text);
  // Once done: what the login brought.
  LoggedIn& logged_in() { return done_; }

 private:
  enum class Outcome { in, out, asks };
  template <class Call>
  base::Result<int> step(Call call);
  void take_banner();
  void refresh_methods();
  base::Result<bool> try_keys();
  base::Result<Outcome> keyboard_interactive();
  base::Result<Outcome> fill_prompts();
  base::Result<std::optional<Question>> after_keyboard_interactive();
  base::Error refusal() const;

  // Fixed after construction
  ssh_session s_;
  Credentials c_;  // its password wiped by the destructor
  const std::chrono::milliseconds timeout_;
  const std::string where_;

  Clock::time_point deadline_;
  int methods_ = 0;
  LoggedIn done_;
  bool password_refused_ = false;
  bool keys_offered_ = false;
  std::string locked_key_;  // a key file that would not open without (that) passphrase
  // Keyboard-interactive: the round's prompts, the next one to fill, and
  // whether the password went out.
  int prompts_ = 0;
  int next_prompt_ = 0;
  bool password_sent_ = false;
  bool asked_ = false;  // a question went to the caller in this login
  std::optional<Question> question_;
};

// LoginAttempt(...).run() for callers that cannot ask the user: a question
// fails the login with login_method, its text quoting the prompt.
base::Result<LoggedIn> log_in(ssh_session s, const Credentials& credentials,
                              std::chrono::milliseconds timeout, const std::string& where);

}  // namespace quillmere::ssh::detail
