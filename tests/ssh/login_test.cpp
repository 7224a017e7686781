// Logins as ssh makes them, against the harness's servers
// (tests/support/with-servers): keyboard-interactive only, key only with an
// ssh-agent and key files, and hosts named through ~/.ssh/config.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ssh/connection.hpp"
#include "ssh/ssh_config.hpp"
#include "support/one_time_code.hpp"
#include "support/system.hpp"

namespace quillmere::ssh {

using base::ErrorKind;
using base::Result;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_support::env;
using test_support::file_text;

// Writes a file for a test, making missing parent folders and replacing an earlier file of that
// path whole. The mode is set last and exactly, so the umask has no say in it and a file written
// twice ends with the mode of the second call.
void write_file(const std::string& path, const std::string& text, fs::perms mode) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode changes and before anything reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// Each test gets a HOME of its own (no ~/.ssh, no known_hosts) and no agent.
class Login : public testing::Test {
 protected:
  void SetUp() override {
    // These two variables stand for the whole harness. The skip returns before home_ and
    // saved_home_ are filled, and TearDown still runs after it.
    if (env("QM_KBDINT_PORT").empty() || env("QM_AGENT_SOCK").empty()) {
      GTEST_SKIP() << "needs the test servers: run under tests/support/with-servers";
    }
    // mkdtemp writes the final name over the six X's, so it needs a writable array and not a
    // string's constant text.
    char tmpl[4096];
    std::snprintf(tmpl, sizeof tmpl, "%s/loginhome.XXXXXX", env("QM_TEST_ROOT").c_str());
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // The old HOME has to be read before the next line replaces it; TearDown puts it back from
    // here.
    saved_home_ = env("HOME");
    set_env("HOME", home_.c_str());
    set_env("SSH_AUTH_SOCK", nullptr);
  }
  void TearDown() override {
    // Empty means that SetUp skipped or stopped before it saved anything, and HOME was then never
    // changed.
    if (!saved_home_.empty()) set_env("HOME", saved_home_.c_str());
    set_env("SSH_AUTH_SOCK", nullptr);
  }

  // Changes the environment only while no other thread could be reading it, and reports the thread
  // count when that fails. The assertion returns from this helper alone: the test is marked failed
  // but its body runs on. A test therefore calls this before it opens a connection, or after
  // closing the last one.
  static void set_env(const char* name, const char* value) {
    ASSERT_TRUE(test_support::set_env_before_threads(name, value))
        << test_support::thread_count() << " threads run";
  }

  // std::stoi throws on an empty string, so the variable must be set. SetUp checks only some of
  // them; a test for an optional server looks at its variable first.
  static int port(const char* name) { return std::stoi(env(name)); }

  // Who the server says we are, and the connection closed again (so that
  // no thread of it is left when the environment changes next).
  static std::string whoami(const Result<std::shared_ptr<Connection>>& c) {
    // The failure's text is returned in place of a name, so a comparison with the expected user
    // fails and prints the reason.
    if (!c.ok()) return "(not connected: " + c.error().text + ")";
    std::string out;
    // If the command or the read fails, out stays empty, which equals no expected user name; the
    // connection is closed below all the same.
    if (auto cmd = c.value()->run_command("id -un", false, 20s); cmd.ok()) {
      auto read = cmd.value()->read_stdout();
      if (read.ok()) out = read.value();
    }
    c.value()->close();
    // The last line: a start-up file may print before the command.
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // With "hello\nalice" the newline is at 5 and the result starts at 6, "alice". With a single
    // line rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
    return out.substr(out.rfind('\n') + 1);
  }

  // Puts a key file (and its public half) where ssh looks by default.
  void install_key(const std::string& from, const std::string& name = "id_ed25519") {
    // The name is free of the key's type, so a test can put any key under any of the default
    // names.
    const std::string to = home_ + "/.ssh/" + name;
    // Owner-only, as ssh demands of a private key file: one that others can read is refused by
    // OpenSSH.
    write_file(to, file_text(from), fs::perms::owner_read | fs::perms::owner_write);
    write_file(to + ".pub", file_text(from + ".pub"),
               fs::perms::owner_read | fs::perms::owner_write);
  }

  // The temporary HOME, without a trailing slash; empty until SetUp has made the folder.
  std::string home_;
  std::string saved_home_;
};

// --- keyboard-interactive --------------------------------------------------

TEST_F(Login, KeyboardInteractiveServerTakesThePasswordAndRefusesAWrongOne) {
  const std::string user = env("QM_PLAIN_USER");
  auto right =
      open_connection("127.0.0.1", port("QM_KBDINT_PORT"), user, env("QM_PLAIN_PASSWORD"), 15s);
  // whoami closes the connection too, so nothing of the first login is left when the second
  // starts.
  EXPECT_EQ(whoami(right), user);

  auto wrong = open_connection("127.0.0.1", port("QM_KBDINT_PORT"), user, "not-the-password", 15s);
  ASSERT_FALSE(wrong.ok());
  // The kind tells a refused secret (authentication) from a login where nothing on offer suited
  // the server (login_method). The tests below rely on the same split.
  EXPECT_EQ(wrong.error().kind, ErrorKind::authentication) << wrong.error().text;
}

// Compares two servers with the same account: one sends a banner, the other does not. The banner
// is looked for as a part of the text, so line ends around it do not matter.
TEST_F(Login, BannerSentBeforeTheLoginIsKept) {
  auto c = open_connection("127.0.0.1", port("QM_KBDINT_PORT"), env("QM_PLAIN_USER"),
                           env("QM_PLAIN_PASSWORD"), 15s);
  ASSERT_TRUE(c.ok()) << c.error().text;
  ASSERT_TRUE(c.value()->banner().has_value());
  EXPECT_NE(c.value()->banner()->find(env("QM_BANNER")), std::string::npos) << *c.value()->banner();
  c.value()->close();
  auto quiet = open_connection("127.0.0.1", port("QM_SSH_PORT"), env("QM_PLAIN_USER"),
                               env("QM_PLAIN_PASSWORD"), 15s);
  ASSERT_TRUE(quiet.ok()) << quiet.error().text;
  // No banner is an empty optional and not an empty string, so a caller can tell the two apart.
  EXPECT_FALSE(quiet.value()->banner().has_value());
  quiet.value()->close();
}

TEST_F(Login, OneTimeCodeAfterThePasswordIsAskedForAndAnswered) {
  if (env("QM_OTP_PORT").empty()) GTEST_SKIP() << "needs pam_oath and oathtool in the harness";
  const std::string user = env("QM_PLAIN_USER");
  // The ssh:: is needed: inside a test of this fixture, plain Login names the fixture class. The
  // last field, false, leaves SSH keys out of the login.
  const ssh::Login login{"127.0.0.1", port("QM_OTP_PORT"), user, env("QM_PLAIN_PASSWORD"), false};

  // Without a way to ask, the login says what it could not answer.
  auto plain = open_connection(login, 15s);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind, ErrorKind::login_method);
  // The server's own prompt is part of the error, so the user learns which question stood in the
  // way.
  EXPECT_NE(plain.error().text.find("One-time password"), std::string::npos) << plain.error().text;

  // Each pass is a login of its own, since an answer, right or wrong, ends the pending one.
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "right code" : "wrong code");
    // Declared before the login, so it is destroyed after the step and the answer of the same pass
    // and covers the whole exchange.
    const test_support::OneTimeCodeTurn turn;
    auto step = open_connection_asking(login, 15s);
    ASSERT_TRUE(step.ok()) << step.error().text;
    // A step holds either a finished connection or a pending question. The password was already
    // taken from the login, so the question left here is the one for the code.
    ASSERT_FALSE(step.value().connection);
    ASSERT_TRUE(step.value().pending);
    // A reference into the pending login, which step keeps alive for the rest of the pass.
    const LoginQuestion& q = step.value().pending->question();
    EXPECT_NE(q.prompt.find("One-time password"), std::string::npos) << q.prompt;
    // The code is a secret, so the question must not ask for it to be shown while it is typed.
    EXPECT_FALSE(q.echo);
    auto answered =
        step.value().pending->answer(right ? test_support::next_one_time_code() : "not-a-code");
    if (!right) {
      ASSERT_FALSE(answered.ok());
      EXPECT_EQ(answered.error().kind, ErrorKind::authentication) << answered.error().text;
      continue;
    }
    ASSERT_TRUE(answered.ok()) << answered.error().text;
    // An ok result can still carry a null pointer, and whoami would dereference it.
    ASSERT_TRUE(answered.value());
    EXPECT_EQ(whoami(answered), user);
  }
}

// --- keys --------------------------------------------------------------------

TEST_F(Login, KeyOnlyServerWithoutKeysNamesWhatItAccepts) {
  // A password alone: the server takes none, and the text says what it takes.
  auto c = open_connection("127.0.0.1", port("QM_KEYONLY_PORT"), env("QM_PLAIN_USER"),
                           env("QM_PLAIN_PASSWORD"), 15s);
  ASSERT_FALSE(c.ok());
  // Not authentication: the password was never judged, because the server does not take passwords
  // at all.
  EXPECT_EQ(c.error().kind, ErrorKind::login_method);
  EXPECT_NE(c.error().text.find("The server accepts only: publickey."), std::string::npos)
      << c.error().text;
  // The text also points to the way out, by the name of the option that turns keys on.
  EXPECT_NE(c.error().text.find("Log in with my SSH keys"), std::string::npos) << c.error().text;

  // Keys asked for, but there are none.
  auto none =
      open_connection({"127.0.0.1", port("QM_KEYONLY_PORT"), env("QM_PLAIN_USER"), "", true}, 15s);
  // SetUp left an empty HOME and no agent, so neither place can supply a key, and the empty
  // password leaves nothing else to try.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ErrorKind::login_method);
  EXPECT_NE(none.error().text.find("no SSH key was found"), std::string::npos) << none.error().text;
}

TEST_F(Login, AgentKeyLogsIn) {
  // SetUp cleared this variable, so the agent is in play only for tests that set it, and it has to
  // be set before the connection is opened.
  set_env("SSH_AUTH_SOCK", env("QM_AGENT_SOCK").c_str());
  const std::string user = env("QM_SUDO_USER");
  auto c = open_connection({"127.0.0.1", port("QM_KEYONLY_PORT"), user, "", true}, 15s);
  EXPECT_EQ(whoami(c), user);
  // Without the box ticked the agent is not asked.
  auto unticked = open_connection("127.0.0.1", port("QM_KEYONLY_PORT"), user, "x", 15s);
  ASSERT_FALSE(unticked.ok());
  // The agent's socket is still set here, so a client that asked it regardless of the flag would
  // log in and fail this test.
  EXPECT_EQ(unticked.error().kind, ErrorKind::login_method);
}

// Runs one login per row with a single key file in place. The password field does double duty: it
// is also tried as the key's passphrase. An encrypted key with nothing typed gives login_method,
// while a wrong passphrase gives authentication.
TEST_F(Login, KeyFilesInSshFolderLogIn) {
  struct Case {
    const char* what;
    std::string key;
    std::string password;
    // Decides which half of the loop body a row takes; text is looked at only when this holds a
    // value.
    std::optional<ErrorKind> failure;  // nullopt: logs in
    std::string text;                  // in the failure's text
  };
  const std::string passphrase = env("QM_KEY_PASSPHRASE");
  const std::vector<Case> cases = {
      {"plain key", env("QM_CLIENT_KEY"), "", std::nullopt, ""},
      {"plain key, a password typed too", env("QM_CLIENT_KEY"), "anything", std::nullopt, ""},
      {"key with passphrase, passphrase typed", env("QM_PASSPHRASE_KEY"), passphrase, std::nullopt,
       ""},
      {"key with passphrase, nothing typed", env("QM_PASSPHRASE_KEY"), "", ErrorKind::login_method,
       "has a passphrase"},
      {"key with passphrase, wrong one typed", env("QM_PASSPHRASE_KEY"), "wrong",
       ErrorKind::authentication, "passphrase"},
  };
  const std::string user = env("QM_PLAIN_USER");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the known_hosts of the row before as well as its key, so each row meets the
    // server as an unknown host.
    fs::remove_all(home_ + "/.ssh");
    install_key(c.key);
    auto opened =
        open_connection({"127.0.0.1", port("QM_KEYONLY_PORT"), user, c.password, true}, 15s);
    if (!c.failure) {
      EXPECT_EQ(whoami(opened), user);
      continue;
    }
    ASSERT_FALSE(opened.ok());
    // Past the branch above, failure holds a value and may be dereferenced.
    EXPECT_EQ(opened.error().kind, *c.failure) << opened.error().text;
    EXPECT_NE(opened.error().text.find(c.text), std::string::npos) << opened.error().text;
  }
}

// A socket path where nothing listens, as a stale variable would leave it, must not end the key
// login: the key file is still tried and alone gets the user in.
TEST_F(Login, AnAgentThatIsNotThereIsPassedOver) {
  set_env("SSH_AUTH_SOCK", (home_ + "/no-agent-here").c_str());
  install_key(env("QM_CLIENT_KEY"));
  const std::string user = env("QM_PLAIN_USER");
  EXPECT_EQ(whoami(open_connection({"127.0.0.1", port("QM_KEYONLY_PORT"), user, "", true}, 15s)),
            user);
}

// The default names that come earlier have no file here. Each missing one has to be stepped over
// without ending the search.
TEST_F(Login, KeyOfTheRsaNameIsTriedAfterMissingOnes) {
  // Only the last default name holds a key (an ed25519 key under id_rsa:
  // the name decides the order, not the type).
  install_key(env("QM_CLIENT_KEY"), "id_rsa");
  const std::string user = env("QM_PLAIN_USER");
  EXPECT_EQ(whoami(open_connection({"127.0.0.1", port("QM_KEYONLY_PORT"), user, "", true}, 15s)),
            user);
}

TEST_F(Login, KeysRefusedFallBackToTheTypedPassword) {
  // The agent's key is not authorized for the chatty account; its
  // password is, on the server that takes both.
  set_env("SSH_AUTH_SOCK", env("QM_AGENT_SOCK").c_str());
  const std::string user = env("QM_CHATTY_USER");
  auto c = open_connection(
      {"127.0.0.1", port("QM_SSH_PORT"), user, env("QM_CHATTY_PASSWORD"), true}, 15s);
  // The agent's key is turned down for this account, so only the password sent after it can have
  // produced this name. A client that stopped at the first refusal would fail here.
  EXPECT_EQ(whoami(c), user);
}

// --- sudo after a key login -------------------------------------------------

TEST_F(Login, SudoAfterAKeyLoginTakesTheTypedPasswordOrNeedsNone) {
  set_env("SSH_AUTH_SOCK", env("QM_AGENT_SOCK").c_str());
  // Reading /etc/shadow takes root's rights, and test prints nothing and changes nothing, so its
  // exit status alone shows whether the command ran privileged.
  const std::vector<std::string> shadow = {"test", "-r", "/etc/shadow"};
  {
    auto c =
        open_connection({"127.0.0.1", port("QM_KEYONLY_PORT"), env("QM_SUDO_USER"), "", true}, 15s);
    ASSERT_TRUE(c.ok()) << c.error().text;
    // No password to give: sudo is not left waiting for one.
    for (const bool checked : {true, false}) {
      SCOPED_TRACE(checked ? "checked" : "unchecked");
      // Both ways of running a privileged command must give the same error when sudo wants a
      // password and there is none.
      auto r = checked ? run_privileged_checked(*c.value(), shadow, "")
                       : run_privileged(*c.value(), shadow, "");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::permission_denied);
      EXPECT_EQ(r.error().text, SUDO_NEEDS_PASSWORD);
    }
    // The same connection is used after two refusals, which shows that they left it working. The
    // password is handed over per call, since the key login had none to remember.
    auto typed = run_privileged_checked(*c.value(), shadow, env("QM_SUDO_PASSWORD"));
    EXPECT_TRUE(typed.ok()) << typed.error().text;
    c.value()->close();
  }
  auto c = open_connection(
      {"127.0.0.1", port("QM_KEYONLY_PORT"), env("QM_NOPASSWD_USER"), "", true}, 15s);
  ASSERT_TRUE(c.ok()) << c.error().text;
  // Here sudo asks for nothing, so an empty password must succeed. It follows that an empty
  // password cannot be turned down before sudo has been tried.
  auto done = run_privileged_checked(*c.value(), shadow, "");
  EXPECT_TRUE(done.ok()) << done.error().text;
  // The command's own failure is told apart from sudo's.
  auto failed = run_privileged_checked(*c.value(), {"ls", "/no/such/folder"}, "");
  ASSERT_FALSE(failed.ok());
  // Sudo's refusal above is permission_denied; a command that ran and failed is other, with its
  // own error output in the text.
  EXPECT_EQ(failed.error().kind, ErrorKind::other);
  EXPECT_NE(failed.error().text.find("/no/such/folder"), std::string::npos) << failed.error().text;
  c.value()->close();
}

// --- ~/.ssh/config -----------------------------------------------------------

TEST_F(Login, ConfigAliasGivesHostNamePortUserAndKey) {
  const std::string user = env("QM_PLAIN_USER");
  // The key lies outside ~/.ssh and no agent is set, so the login can work only if the
  // IdentityFile line is read and its ~ expanded to the test's HOME.
  write_file(home_ + "/keys/mine", file_text(env("QM_CLIENT_KEY")),
             fs::perms::owner_read | fs::perms::owner_write);
  // The first value found wins, so the Host * block at the end must change nothing for lab. Were
  // its lines to win, the login would go to port 1 as nobody-at-all and fail.
  write_file(home_ + "/.ssh/config",
             "# test hosts\n"
             "Host lab other\n"
             "  HostName 127.0.0.1\n"
             "  Port " +
                 env("QM_KEYONLY_PORT") +
                 "\n"
                 "  User " +
                 user +
                 "\n"
                 "  IdentityFile ~/keys/mine\n"
                 "Host *\n"
                 "  User nobody-at-all\n"
                 "  Port 1\n",
             fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(whoami(open_connection({"lab", 22, "", "", true}, 15s)), user);
  // known_hosts names the host as ssh does: HostName and port.
  EXPECT_EQ(file_text(home_ + "/.ssh/known_hosts")
                .rfind("[127.0.0.1]:" + env("QM_KEYONLY_PORT") + " ", 0),
            0u)
      << file_text(home_ + "/.ssh/known_hosts");

  // A typed user name and a typed port other than 22 win over the file's.
  const std::string sudo_user = env("QM_SUDO_USER");
  // Only the user is typed; host name, port and key still come from the file, so the same key has
  // to open this account too.
  EXPECT_EQ(whoami(open_connection({"lab", 22, sudo_user, "", true}, 15s)), sudo_user);
  EXPECT_EQ(whoami(open_connection(
                {"lab", port("QM_SSH_PORT"), "", env("QM_PLAIN_PASSWORD"), false}, 15s)),
            user);
}

// Without the alias the line would begin with the bracketed address and port. With it the name
// stands alone, without a port, and both writing and checking use it.
TEST_F(Login, HostKeyAliasNamesTheKnownHostsLine) {
  install_key(env("QM_CLIENT_KEY"));
  write_file(home_ + "/.ssh/config",
             "Host lab\n  HostName 127.0.0.1\n  Port " + env("QM_KEYONLY_PORT") +
                 "\n  HostKeyAlias lab-key\n",
             fs::perms::owner_read | fs::perms::owner_write);
  const std::string user = env("QM_PLAIN_USER");
  EXPECT_EQ(whoami(open_connection({"lab", 22, user, "", true}, 15s)), user);
  // rfind with position 0 can match only at the very start, so this tests a prefix: the alias must
  // begin the first line of the file.
  EXPECT_EQ(file_text(home_ + "/.ssh/known_hosts").rfind("lab-key ssh-ed25519 ", 0), 0u)
      << file_text(home_ + "/.ssh/known_hosts");
  // The line is what the next login checks against.
  EXPECT_EQ(whoami(open_connection({"lab", 22, user, "", true}, 15s)), user);
}

// One set of credentials, the agent and a single typed password, has to serve three servers that
// each accept something different. The first hop is written out as user@host:port, the second is
// an alias looked up in the same file.
TEST_F(Login, ProxyJumpGoesThroughEachHopLoggedInTheSameWay) {
  set_env("SSH_AUTH_SOCK", env("QM_AGENT_SOCK").c_str());
  const std::string user = env("QM_PLAIN_USER");
  // Two hops: the first server takes the agent's key, the second only the
  // password (keyboard-interactive); the host itself takes keys only.
  write_file(home_ + "/.ssh/config",
             "Host inner\n  HostName 127.0.0.1\n  Port " + env("QM_KEYONLY_PORT") + "\n  User " +
                 user + "\n  ProxyJump " + user + "@127.0.0.1:" + env("QM_SSH_PORT") +
                 ",middle\n"
                 "Host middle\n  HostName 127.0.0.1\n  Port " +
                 env("QM_KBDINT_PORT") + "\n  User " + user + "\n",
             fs::perms::owner_read | fs::perms::owner_write);
  auto c = open_connection({"inner", 22, "", env("QM_PLAIN_PASSWORD"), true}, 15s);
  ASSERT_TRUE(c.ok()) << c.error().text;
  // Enough bytes to fill the channels' windows many times over.
  auto cmd = c.value()->run_command("head -c 3000000 /dev/zero | tr '\\0' x", false, 30s);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text;
  auto out = cmd.value()->read_stdout();
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out.value(), std::string(3000000, 'x'));
  EXPECT_EQ(whoami(c), user);
  // Each hop's host key was checked, and recorded under its own name.
  const std::string known = file_text(home_ + "/.ssh/known_hosts");
  // The loop variable holds the name of an environment variable and hides the fixture's port()
  // here, hence env(port).
  for (const char* port : {"QM_SSH_PORT", "QM_KBDINT_PORT", "QM_KEYONLY_PORT"}) {
    EXPECT_NE(known.find("[127.0.0.1]:" + env(port) + " "), std::string::npos) << port << known;
  }

  // A hop whose key does not match known_hosts ends the attempt there.
  write_file(
      home_ + "/.ssh/known_hosts",
      "[127.0.0.1]:" + env("QM_SSH_PORT") +
          " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGl0c19ub3RfdGhlX3NlcnZlcnNfa2V5X2F0X2FsbF8x\n",
      fs::perms::owner_read | fs::perms::owner_write);
  // known_hosts now holds a single line, with a wrong key for the first hop. The later hops have
  // no line any more, but the attempt never gets as far as them.
  auto refused = open_connection({"inner", 22, "", env("QM_PLAIN_PASSWORD"), true}, 15s);
  ASSERT_FALSE(refused.ok());
  // The host key is checked before any login, so this is an ssh error and not an authentication
  // one, even though the credentials are good.
  EXPECT_EQ(refused.error().kind, ErrorKind::ssh);
  // The text has to begin with the hop's name; without it the user would take the warning to be
  // about inner.
  EXPECT_EQ(refused.error().text.rfind("At the jump host 127.0.0.1: The host key", 0), 0u)
      << refused.error().text;
}

// --- the configuration reader, on files alone --------------------------------

class SshConfig : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("qm-sshconfig-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the full path, ready for resolve_host or an Include line. The name may hold a folder,
  // as in conf.d/a.conf, since write_file makes the parents.
  std::string file(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    write_file(path, text, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
  fs::path dir_;
};

// The user's file is read before the system's, and each setting keeps the first value that
// applies. The file also covers an equals sign after the keyword, a quoted value, a negated
// pattern and a Match that does not apply: its Port 9 would otherwise show up for db.lab and webs.
TEST_F(SshConfig, FirstValueWinsAndPatternsMatchAsSshMatchesThem) {
  const std::string user = file("config",
                                "Host *.lab !gate.lab\n"
                                "  User labber\n"
                                "Host gate.lab\n"
                                "  HostName=%h.example.org\n"
                                "  Port 2200\n"
                                "Host w?b\n"
                                "  Port \"2201\"\n"
                                "Match all\n"
                                "  IdentityFile ~/.ssh/last\n"
                                "Match user someone\n"
                                "  Port 9\n");
  const std::string system = file("system", "Host *\n  User everyone\n  Port 22\n");
  struct Case {
    std::string host;
    std::optional<std::string> host_name;
    std::optional<int> port;
    std::optional<std::string> user;
  };
  // gate.lab fits *.lab but is negated there, so its user comes from the system file. GATE.LAB
  // matches without regard to case, yet %h keeps the letters as typed. The ? stands for exactly
  // one character, so w?b takes web but not webs.
  const std::vector<Case> cases = {
      {"db.lab", std::nullopt, 22, "labber"},
      {"gate.lab", "gate.lab.example.org", 2200, "everyone"},
      {"GATE.LAB", "GATE.LAB.example.org", 2200, "everyone"},
      {"web", std::nullopt, 2201, "everyone"},
      {"webs", std::nullopt, 22, "everyone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The order of the list is the order of precedence: swapped, User everyone and Port 22 would
    // win for every host.
    const HostConfig got = resolve_host(c.host, {user, system});
    EXPECT_EQ(got.host_name, c.host_name);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.user, c.user);
    ASSERT_EQ(got.identity_files.size(), 1u);
    // Match all gives this to every host. The tilde is still there, because resolve_host leaves
    // expanding to expand_identity_file.
    EXPECT_EQ(got.identity_files[0], "~/.ssh/last");
  }
}

TEST_F(SshConfig, IncludeIsReadWhereItStandsAndAliasesLeaveOutPatterns) {
  // The User line stands before any Host line, so it belongs to whatever block the Include stands
  // in.
  file("conf.d/a.conf", "User from-include\nHost included\n  Port 2300\n");
  const std::string include = "Include " + (dir_ / "conf.d" / "*.conf").string() + "\n";
  const std::string main = file("config",
                                "Host plain another\n  Port 2400\n"
                                "Match all\n" +
                                    include + "Host *.wild !neg plain\n  User x\n");
  // The Host line inside the included file opens a block as if it were written in the main file.
  EXPECT_EQ(resolve_host("included", {main}).port, 2300);
  EXPECT_EQ(resolve_host("plain", {main}).port, 2400);
  // Inside a Host block the Include counts for that block's hosts only.
  const std::string inside = file("inside", "Host plain\n" + include);
  // The Include stands under Host plain, so for the host included the outer block does not match
  // and the User line is not taken.
  EXPECT_EQ(resolve_host("included", {inside}).user, std::nullopt);
  EXPECT_EQ(resolve_host("plain", {inside}).user, "from-include");
  // Aliases come in the order of their first appearance and once each. Of "*.wild !neg plain" only
  // plain is a name that can be connected to, and it is already listed.
  EXPECT_EQ(configured_aliases({main}), (std::vector<std::string>{"plain", "another", "included"}));
}

// The tokens in order are %h, %n, %p, %r and %u; %d is the home folder and %% a single percent
// sign.
TEST(IdentityFile, TildeAndTokensExpand) {
  const IdentityTokens t{"h.example", "h", 2222, "remote", "local"};
  const std::string home = home_directory();
  EXPECT_EQ(expand_identity_file("~/.ssh/id_%r@%h:%p", t), home + "/.ssh/id_remote@h.example:2222");
  EXPECT_EQ(expand_identity_file("%d/k-%n-%u-%%", t), home + "/k-h-local-%");
  // A tilde counts only at the start of the path; in the middle it is an ordinary character.
  EXPECT_EQ(expand_identity_file("/abs/~/x", t), "/abs/~/x");
}

}  // namespace
}  // namespace quillmere::ssh
