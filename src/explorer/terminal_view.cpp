// terminal_view: runs one command per request on the remote host, through
// sudo when it starts with "sudo" or holds one of SUDO_COMMAND_WORDS, and
// answers its output; keeps the few whole outputs that were too long for
// the page, for the browser session that ran them to save as a file.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "internal/registry.hpp"
#include "internal/text.hpp"
#include "internal/views.hpp"
#include "ssh/connection.hpp"
#include "ssh/shell.hpp"
#include "web/security.hpp"

namespace quillmere::explorer {
namespace {

constexpr auto READ_TIMEOUT = std::chrono::seconds(15);
// How often a running command looks whether the browser still waits for it.
constexpr auto CLIENT_CHECK = std::chrono::milliseconds(200);

// What one answer carries of a command's output, JSON-encoded: as much as
// the page draws at once without trouble. Past it the answer keeps the
// output's last part, and the whole can be saved as a file.
constexpr std::size_t MAX_ANSWER_OUTPUT = 1024 * 1024;
// Whole outputs kept for saving, of all sessions together, each at most
// MAX_COMMAND_OUTPUT bytes; the oldest goes first.
constexpr std::size_t MAX_SAVED_OUTPUTS = 4;

// The whole outputs that were cut for the page, each under a random token
// and the browser session that ran the command. Any request thread.
class SavedOutputs {
 public:
  std::string keep(std::string session, std::string text) EXCLUDES(mutex_) {
    std::string token = web::to_hex(web::random_bytes(16));
    base::MutexLock lock(mutex_);
    if (entries_.size() == MAX_SAVED_OUTPUTS) entries_.pop_front();
    entries_.push_back({token, std::move(session), std::move(text)});
    return token;
  }
  std::optional<std::string> find(const std::string& token, const std::string& session)
      EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    for (const auto& e : entries_) {
      if (e.token == token && e.session == session) return e.text;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::string token;
    std::string session;
    std::string text;
  };
  base::Mutex mutex_;
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
};

SavedOutputs& saved_outputs() {
  static SavedOutputs outputs;
  return outputs;
}

// The output as the page shows it: control characters made visible, and,
// when its JSON would pass MAX_ANSWER_OUTPUT, only its last part (from a
// line's start where one is near), after a line that says what is left out.
// `cut` tells whether anything was.
std::string for_page(const std::string& output, bool& cut) {
  std::string text = visible_controls(output);
  cut = json_size(text) > MAX_ANSWER_OUTPUT;
  if (!cut) return text;
  constexpr std::size_t NOTE_ROOM = 256;
  constexpr std::size_t LINE_START_WITHIN = 4096;
  std::size_t from = text.size();
  for (std::size_t size = 0; from > 0;) {
    const char c = text[from - 1];
    const std::size_t w = c == '"' || c == '\\' || c == '\n' || c == '\t' ? 2 : 1;
    if (size + w > MAX_ANSWER_OUTPUT - NOTE_ROOM) break;
    size += w;
    --from;
  }
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  if (const auto nl = text.find('\n', from);
      nl != std::string::npos && nl - from < LINE_START_WITHIN) {
    from = nl + 1;
  }
  return "[The first " + std::to_string(from) +
         " bytes are not shown here: save the whole output to see them.]\n" + text.substr(from);
}

// The command after a leading "sudo" and a space or tab, when it has one.
std::optional<std::string> after_sudo_prefix(const std::string& command) {
  if (command.size() <= 5 || command.compare(0, 4, "sudo") != 0) return std::nullopt;
  if (command[4] != ' ' && command[4] != '\t') return std::nullopt;
  std::string rest = trim(command.substr(5));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// While it lives, cancels `command` once the browser has closed the request,
// so the remote channel ends with the request that opened it.
class CancelWhenClientLeaves {
 public:
  CancelWhenClientLeaves(const web::Request& request, ssh::Command& command)
      : watcher_([this, &request, &command] { watch(request, command); }) {}
  ~CancelWhenClientLeaves() {
    stop();
    watcher_.join();
  }
  CancelWhenClientLeaves(const CancelWhenClientLeaves&) = delete;
  CancelWhenClientLeaves& operator=(const CancelWhenClientLeaves&) = delete;

 private:
  // Its own function, not the destructor's body, which clang's analysis
  // passes over.
  void stop() EXCLUDES(mutex_) {
    {
      base::MutexLock lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  void watch(const web::Request& request, ssh::Command& command) {
    base::MutexLock lock(mutex_);
    while (!done_) {
      if (request.client_gone()) {
        command.cancel();
        return;
      }
      (void)changed_.wait_until(lock, std::chrono::steady_clock::now() + CLIENT_CHECK);
    }
  }

  base::Mutex mutex_;
  base::CondVar changed_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread watcher_;  // last: it starts once the members above exist
};

// What OpenSSH's sshd answers an exec request with, and its exit status,
// for an account it lets use SFTP alone (ForceCommand internal-sftp).
constexpr std::string_view SFTP_ONLY_REFUSAL = "This service allows sftp connections only.";
constexpr int SFTP_ONLY_STATUS = 1;
constexpr const char* SFTP_ONLY_TEXT =
    "This account may only transfer files: the server allows it SFTP alone and runs no "
    "commands for it, so the terminal cannot be used. Browsing, uploads and downloads still work.";

bool needs_sudo(const std::string& command) {
  for (const char* word : SUDO_COMMAND_WORDS) {
    if (command.find(word) != std::string::npos) return true;
  }
  return false;
}

// The exec line that runs the user's `command` as their login shell runs
// it, in its own syntax (fish's, tcsh's), with its errors in its output; a
// line holding one of SUDO_COMMAND_WORDS runs it as root through sudo, whose
// password is then the first line of standard input and whose prompt stays
// on standard error. sshd sets SHELL to the login shell; without it, the
// user database names it, and /bin/sh stands in when even that fails.
std::string command_line(const std::string& command, bool sudo) {
  const std::string shell =
      "shell=${SHELL:-$(getent passwd \"$(id -u)\" 2>/dev/null | cut -d: -f7)}; "
      "shell=${shell:-/bin/sh}; ";
  if (!sudo) {
    return ssh::portable_command(shell + "exec 2>&1; exec \"$shell\" -c " +
                                 ssh::shell_quote(command));
  }
  return ssh::portable_command(
      shell + "exec sudo -S -- /bin/sh -c 'exec 2>&1; exec \"$0\" -c \"$1\"' \"$shell\" " +
      ssh::shell_quote(command));
}

base::Result<std::string> run(ActiveConnection& active, const web::Request& request,
                              const std::string& command, bool sudo) {
  auto started = active.connection->run_command(command_line(command, sudo), false, READ_TIMEOUT);
  if (!started.ok()) {
    // A server that takes no exec requests at all for the account.
    if (started.error().text.rfind("The server refused to run the command", 0) == 0) {
      return std::string(SFTP_ONLY_TEXT);
    }
    return started.error();
  }
  auto& running = *started.value();
  const CancelWhenClientLeaves watch(request, running);
  if (sudo) {
    if (auto r = running.write_stdin(active.password + "\n"); !r.ok()) return r.error();
    if (auto r = running.flush_stdin(); !r.ok()) return r.error();
    if (auto r = running.end_stdin(); !r.ok()) return r.error();
  }
  // A command that stays silent past READ_TIMEOUT (or whose wait failed
  // otherwise) is ended on the server, not only left behind.
  auto out = running.read_stdout();
  if (!out.ok()) {
    running.cancel();
    return out.error();
  }
  auto err = running.read_stderr();
  if (!err.ok()) {
    running.cancel();
    return err.error();
  }
  // Up to MAX_COMMAND_OUTPUT bytes: copied only where a copy is needed.
  const auto valid = [](std::string& text) {
    if (!is_valid_utf8(text)) text = drop_invalid_utf8(text);
  };
  valid(out.value());
  valid(err.value());
  std::string output = assemble_output(out.value(), err.value());
  if (trim(output) == SFTP_ONLY_REFUSAL) {
    if (auto status = running.wait_exit_status();
        status.ok() && status.value() == SFTP_ONLY_STATUS) {
      return std::string(SFTP_ONLY_TEXT);
    }
  }
  out.value().clear();
  out.value().shrink_to_fit();
  err.value().clear();
  err.value().shrink_to_fit();
  if (running.output_cut()) {
    if (!output.empty()) output += '\n';
    output += "[output cut at " + std::to_string(ssh::MAX_COMMAND_OUTPUT / (1024 * 1024)) + " MiB]";
  }
  return output;
}

}  // namespace

web::Answer terminal_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return web::Answer::json(403, {{"error", "Not connected"}});
  if (const auto token = request.method() == "GET" ? request.query("saved") : std::nullopt) {
    const auto session = request.session_key();
    const auto text = session ? saved_outputs().find(*token, *session) : std::nullopt;
    if (!text) return web::Answer::text(404, "This output is no longer kept.");
    auto answer = web::Answer::bytes(200, "text/plain; charset=utf-8", *text);
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"output.txt\"");
    return answer;
  }
  std::string command = trim(request.form("command").value_or(""));
  if (command.empty()) return web::Answer::json(200, {{"output", ""}});
  bool sudo = needs_sudo(command);
  if (auto rest = after_sudo_prefix(command)) {
    command = std::move(*rest);
    sudo = true;
  }
  auto result = run(*active, request, command, sudo);
  std::string output = result.ok() ? std::move(result.value()) : "Error: " + result.error().text;
  if (output.empty()) output = "(no output)";
  bool cut = false;
  nlohmann::json answer;
  answer["output"] = for_page(output, cut);
  if (cut) {
    if (const auto session = request.session_key()) {
      answer["saved"] = saved_outputs().keep(*session, std::move(output));
    }
  }
  return web::Answer::json(200, answer);
}

}  // namespace quillmere::explorer
