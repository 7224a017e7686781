// run_privileged and its checked variants: sudo on an exec channel, its
// password sent once its own prompt appears.

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/connection.hpp"
#include "ssh/shell.hpp"

namespace quillmere::ssh {

using base::Error;
using base::ErrorKind;
using base::Result;

// A prompt no password, file name or command output can hold by chance.
std::string sudo_prompt() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::random_device random;
  std::string prompt = "quillmere-sudo-";
  for (int i = 0; i < 4; ++i) {
    for (unsigned bits = random(), n = 0; n < 8; ++n, bits >>= 4) prompt += HEX[bits & 15];
  }
  return prompt + ":";
}

namespace {

// A sudo run up to the end of the wait for its command.
struct SudoRun {
  std::unique_ptr<Command> command;
  std::string prompt;
  bool refused = false;               // sudo asked again after the password
  std::optional<Error> wait_failure;  // a wait for the prompt or the end failed
};

// What follows sudo's "--": each word quoted for the shell, and with
// `output_path` the redirection that appends standard output to it.
std::string command_tail(const std::vector<std::string>& words,
                         const std::optional<std::string>& output_path) {
  std::string tail;
  for (const auto& w : words) {
    tail += ' ';
    tail += shell_quote(w);
  }
  if (output_path) tail += " >> " + shell_quote(*output_path);
  return tail;
}

// Fails only when the command could not be started or fed. With
// `output_path`, the command's standard output is appended to that file,
// which the login user's shell opens before sudo starts.
Result<SudoRun> start_sudo(Connection& connection, const std::vector<std::string>& words,
                           std::string_view password,
                           const std::optional<std::string>& output_path) {
  // The terminal stops echoing before sudo starts, so the password never
  // shows in the output; sudo asks with a prompt of our own, so the output
  // tells when it asks, and when it asks again. The prompt is only in the
  // exec request, which the terminal never echoes.
  SudoRun run;
  run.prompt = sudo_prompt();
  const std::string script = "stty -echo 2>/dev/null; exec sudo -S -p " + shell_quote(run.prompt) +
                             " --" + command_tail(words, output_path);
  auto cmd = connection.run_command(portable_command(script), true, std::nullopt);
  if (!cmd.ok()) return cmd.error();
  run.command = std::move(cmd.value());
  Command& ours = *run.command;
  // The password goes out once sudo has asked (with cached credentials it
  // never asks). A refused password would leave sudo asking again for ever
  // (it flushes the terminal's input before each prompt), so its second
  // prompt ends the wait and releasing the channel hangs it up.
  auto asked = ours.wait_exit_or_output(run.prompt, 0);
  if (!asked.ok()) {
    run.wait_failure = asked.error();
    return run;
  }
  if (!asked.value()) return run;
  std::string line(password);
  line += '\n';
  if (auto w = ours.write_stdin(line); !w.ok()) return w.error();
  if (auto f = ours.flush_stdin(); !f.ok()) return f.error();
  auto again = ours.wait_exit_or_output(run.prompt, *asked.value() + run.prompt.size());
  if (!again.ok()) {
    run.wait_failure = again.error();
  } else {
    run.refused = again.value().has_value();
  }
  return run;
}

// The output after sudo's last prompt, without carriage returns (the
// terminal's line ends) or white space at either end, cut at
// MAX_PRIVILEGED_MESSAGE bytes on a character boundary.
std::string privileged_message(std::string_view output, std::string_view prompt) {
  if (const auto at = output.rfind(prompt); !prompt.empty() && at != std::string_view::npos) {
    output.remove_prefix(at + prompt.size());
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!output.empty() && space(output.front())) output.remove_prefix(1);
  // One byte past the bound shows whether the cut splits a character.
  std::string text;
  for (const char c : output) {
    if (c == '\r') continue;
    text.push_back(c);
    if (text.size() > MAX_PRIVILEGED_MESSAGE) break;
  }
  if (text.size() > MAX_PRIVILEGED_MESSAGE) {
    std::size_t keep = MAX_PRIVILEGED_MESSAGE;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
  }
  while (!text.empty() && space(text.back())) text.pop_back();
  return text;
}

// sudo for a login without a password to give it (one made with keys):
// -n has sudo fail at once where it would ask. Its messages are read in
// the C locale, which every host has. Standard output goes where
// `output_path` says, as in start_sudo.
Result<void> run_sudo_without_password(Connection& connection,
                                       const std::vector<std::string>& words, bool checked,
                                       const std::optional<std::string>& output_path) {
  const std::string script = "exec env LC_ALL=C sudo -n --" + command_tail(words, output_path);
  auto cmd = connection.run_command(portable_command(script), false, std::nullopt);
  if (!cmd.ok()) return cmd.error();
  auto status = cmd.value()->wait_exit_status();
  if (!status.ok()) return status.error();
  if (status.value() == 0) return {};
  auto err = cmd.value()->read_stderr();
  const std::string said = err.ok() ? err.value() : "";
  if (said.find("sudo: a password is required") != std::string::npos) {
    return Error{ErrorKind::permission_denied, SUDO_NEEDS_PASSWORD};
  }
  if (!checked) return {};
  std::string text = privileged_message(said, "");
  if (text.empty()) {
    text = "The privileged command ended with exit status " + std::to_string(status.value());
  }
  return Error{ErrorKind::other, std::move(text)};
}

// run_privileged_checked, the command's standard output going where
// start_sudo's `output_path` says.
Result<void> checked(Connection& connection, const std::vector<std::string>& words,
                     std::string_view password, const std::optional<std::string>& output_path) {
  if (password.empty()) return run_sudo_without_password(connection, words, true, output_path);
  auto run = start_sudo(connection, words, password, output_path);
  if (!run.ok()) return run.error();
  SudoRun& r = run.value();
  if (r.wait_failure) return *r.wait_failure;
  if (r.refused) return Error{ErrorKind::permission_denied, "sudo refused the password"};
  auto status = r.command->wait_exit_status();
  if (!status.ok()) return status.error();
  if (status.value() == 0) return {};
  // The output ends with the channel, just after the exit status.
  auto output = r.command->read_stdout();
  std::string text = output.ok() ? privileged_message(output.value(), r.prompt) : "";
  if (text.empty()) {
    text = "The privileged command ended with exit status " + std::to_string(status.value());
  }
  return Error{ErrorKind::other, std::move(text)};
}

}  // namespace

Result<void> run_privileged(Connection& connection, const std::vector<std::string>& words,
                            std::string_view password) {
  if (password.empty()) return run_sudo_without_password(connection, words, false, std::nullopt);
  // Success and failure of the command look the same to the caller.
  auto run = start_sudo(connection, words, password, std::nullopt);
  if (!run.ok()) return run.error();
  return {};
}

Result<void> run_privileged_checked(Connection& connection, const std::vector<std::string>& words,
                                    std::string_view password) {
  return checked(connection, words, password, std::nullopt);
}

Result<void> run_privileged_appending(Connection& connection, const std::vector<std::string>& words,
                                      std::string_view password, const std::string& output_path) {
  return checked(connection, words, password, output_path);
}

}  // namespace quillmere::ssh
