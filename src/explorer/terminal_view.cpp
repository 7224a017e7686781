// terminal_view: runs one command per request on the remote host, through
// sudo when it holds one of SUDO_COMMAND_WORDS, and answers its output.

#include <chrono>
#include <string>
#include <thread>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "internal/registry.hpp"
#include "internal/text.hpp"
#include "internal/views.hpp"
#include "ssh/connection.hpp"

namespace quillmere::explorer {
namespace {

constexpr auto READ_TIMEOUT = std::chrono::seconds(15);
// How often a running command looks whether the browser still waits for it.
constexpr auto CLIENT_CHECK = std::chrono::milliseconds(200);

// sudo here has no terminal to ask on; the runner does that part itself.
constexpr const char* SUDO_PREFIX_HINT =
    "Leave out \"sudo\": there is no terminal here for its password prompt. Commands holding "
    "systemctl, journalctl, service, apt, apt-get, chmod, chown, useradd, usermod or passwd run "
    "as root by themselves.";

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

bool needs_sudo(const std::string& command) {
  for (const char* word : SUDO_COMMAND_WORDS) {
    if (command.find(word) != std::string::npos) return true;
  }
  return false;
}

ssh::Result<std::string> run(ActiveConnection& active, const web::Request& request,
                             const std::string& command) {
  const bool sudo = needs_sudo(command);
  // The user's own command runs under the remote shell: that is the job.
  const std::string line =
      sudo ? "sudo -S bash -c \"" + command + " 2>&1\"" : "(" + command + ") 2>&1";
  auto started = active.connection->run_command(line, false, READ_TIMEOUT);
  if (!started.ok()) return started.error();
  auto& running = *started.value();
  const CancelWhenClientLeaves watch(request, running);
  if (sudo) {
    if (auto r = running.write_stdin(active.password + "\n"); !r.ok()) return r.error();
    if (auto r = running.flush_stdin(); !r.ok()) return r.error();
    if (auto r = running.end_stdin(); !r.ok()) return r.error();
  }
  auto out = running.read_stdout();
  if (!out.ok()) return out.error();
  auto err = running.read_stderr();
  if (!err.ok()) return err.error();
  // Up to MAX_COMMAND_OUTPUT bytes: copied only where a copy is needed.
  const auto valid = [](std::string& text) {
    if (!is_valid_utf8(text)) text = drop_invalid_utf8(text);
  };
  valid(out.value());
  valid(err.value());
  std::string output = assemble_output(out.value(), err.value());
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
  const std::string command = trim(request.form("command").value_or(""));
  if (command.empty()) return web::Answer::json(200, {{"output", ""}});
  if (command.rfind("sudo ", 0) == 0) return web::Answer::json(200, {{"output", SUDO_PREFIX_HINT}});
  auto result = run(*active, request, command);
  std::string output = result.ok() ? std::move(result.value()) : "Error: " + result.error().text;
  if (output.empty()) output = "(no output)";
  nlohmann::json answer;
  answer["output"] = std::move(output);
  return web::Answer::json(200, answer);
}

}  // namespace quillmere::explorer
