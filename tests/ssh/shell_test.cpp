/*
 * Checks shell quoting twice over: against fixed strings, and by running wrapped scripts under
 * real login shells. In the second part a file name passes through shell_quote into a script,
 * portable_command wraps that script, and run_under hands it to `shell -c` and collects the exit
 * status and output for comparison. A shell that is not installed counts as a failure, and the
 * loop moves on to the next one.
 */
#include "ssh/shell.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace quillmere::ssh {
namespace {

TEST(ShellQuote, EveryWordBecomesOneLiteralQuotedWord) {
  struct Case {
    const char* word;
    const char* quoted;
  };
  // A single quote cannot stand inside single quotes, so it closes the word, adds \' and reopens
  // it: it's becomes 'it' then \' then 's'. The empty word must give '' or it would vanish as an
  // argument.
  const Case cases[] = {
      {"abc", "'abc'"},
      {"/home/u/My Files", "'/home/u/My Files'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"", "''"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
  }
}

struct Ran {
  // Stays -1 when a pipe or the spawn fails, and is -1 too when a signal ended the child.
  int status = -1;
  std::string output;
};

// `shell -c line` with `input` on standard input: the way sshd hands an
// exec request to a login shell.
Ran run_under(const std::string& shell, const std::string& line, const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Standard error shares the output pipe, so a shell's complaint spoils the exact comparison and
  // shows in the failure message.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // These run after the dup2 actions, in the order added. If the child kept in[1], its own `cat`
  // would never see end of input.
  for (const int fd : {in[0], in[1], out[0], out[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  // argv points into these strings, so they must stay unchanged until the spawn.
  std::vector<std::string> words = {shell, "-c", line};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, shell.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (::write(in[1], input.data(), input.size()) < 0) {
  }
  ::close(in[1]);
  Ran ran;
  char buffer[4096];
  // Reads until no write end is open, which is why the parent has closed its own out[1] by now.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) ran.output.append(buffer, n);
  ::close(out[0]);
  if (spawned != 0) return ran;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

bool installed(const std::string& shell) {
  return ::access(("/usr/bin/" + shell).c_str(), X_OK) == 0 ||
         ::access(("/bin/" + shell).c_str(), X_OK) == 0;
}

TEST(PortableCommand, EveryLoginShellRunsTheSameScript) {
  const char* shells[] = {"bash", "dash", "zsh", "fish", "tcsh", "csh"};
  const std::string names[] = {
      "plain",        "bs\\x",          "bs\\",       "it's",
      "say \"hi\"",   "$HOME `id`",     "new\nline",  "-rf",
      "--",           "!1 !! ^x^y",     "100% %s %d", "a;b&c|d",
      "{a,b} *? [x]", "#not a comment", "tab\there",  "\\012 \\x41",
      "caf\xc3\xa9",  "trailing\n\n",   "~user",      "(x) $(y)",
  };
  for (const char* shell : shells) {
    if (!installed(shell)) {
      ADD_FAILURE() << shell << " is not installed (scripts/install-deps installs it)";
      continue;
    }
    for (const std::string& name : names) {
      // The name is an argument of %s, so its % and backslashes print literally. The | makes
      // trailing newlines visible, and cat shows that standard input still reaches the script:
      // "plain" gives plain|in:input.
      const std::string script = "printf '%s|' " + shell_quote(name) + "; printf 'in:'; cat";
      const Ran ran = run_under(shell, portable_command(script), "input\n");
      EXPECT_EQ(ran.output, name + "|in:input\n") << shell << " with " << name;
      EXPECT_EQ(ran.status, 0) << shell << " with " << name;
    }
    // The exit status, and a comment at the very end.
    EXPECT_EQ(run_under(shell, portable_command("exit 7 # the end"), "").status, 7) << shell;
    // Trailing newlines of a here-document survive.
    EXPECT_EQ(run_under(shell, portable_command("cat <<'EOF'\nx\n\nEOF\n"), "").output, "x\n\n")
        << shell;
  }
}

}  // namespace
}  // namespace quillmere::ssh
