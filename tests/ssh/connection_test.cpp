// Against the harness's real OpenSSH server (tests/support/with-servers).

#include "ssh/connection.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "internal/session_loop.hpp"
#include "ssh/shell.hpp"
#include "support/system.hpp"

namespace quillmere::ssh {

using base::ErrorKind;
using base::Result;

namespace {

using namespace std::chrono_literals;

// For reads whose size the test knows.
constexpr std::uint64_t NO_BOUND = UINT64_MAX;

using test_support::env;
using test_support::file_text;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A joined thread can stay listed in /proc/self/task for a moment while the
// kernel ends it, so thread counts are read once they have settled.
using test_support::thread_count;

// The count once it no longer falls over 20 ms.
int settled_thread_count() {
  int n = thread_count();
  for (int i = 0; i < 250; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int later = thread_count();
    if (later >= n) return later;
    n = later;
  }
  return n;
}

// The count once it is down to `want`, or after 5 s.
int thread_count_down_to(int want) {
  int n = thread_count();
  for (int i = 0; i < 250 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = thread_count();
  }
  return n;
}

// A loopback listener on a free port (0 when none could be made); it never
// accepts or speaks.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ::listen(fd, 8) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Each test gets a HOME of its own, so known_hosts starts absent.
class SshServer : public testing::Test {
 protected:
  void SetUp() override {
    if (env("QM_SSH_PORT").empty()) {
      GTEST_SKIP() << "needs the test servers: run under tests/support/with-servers";
    }
    host_ = env("QM_SSH_HOST");
    port_ = std::stoi(env("QM_SSH_PORT"));
    char tmpl[4096];
    std::snprintf(tmpl, sizeof tmpl, "%s/sshhome.XXXXXX", env("QM_TEST_ROOT").c_str());
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    saved_home_ = env("HOME");
    ASSERT_TRUE(test_support::set_env_before_threads("HOME", home_.c_str()))
        << test_support::thread_count() << " threads run already";
    known_hosts_ = home_ + "/.ssh/known_hosts";
  }
  void TearDown() override {
    if (!saved_home_.empty()) {
      EXPECT_TRUE(test_support::set_env_before_threads("HOME", saved_home_.c_str()))
          << test_support::thread_count() << " threads outlive the test";
    }
  }

  std::shared_ptr<Connection> connect(const std::string& user, const std::string& password) {
    auto c = test_support::retrying_dropped_logins(
        [&] { return open_connection(host_, port_, user, password, 10s); });
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
    return c.ok() ? c.value() : nullptr;
  }
  std::shared_ptr<Connection> plain() {
    return connect(env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"));
  }
  std::shared_ptr<Connection> sudoer() {
    return connect(env("QM_SUDO_USER"), env("QM_SUDO_PASSWORD"));
  }
  std::string host_key_line() {
    std::istringstream in(file_text(env("QM_HOST_KEY_PUB")));
    std::string type, key;
    in >> type >> key;
    return type + " " + key;
  }
  std::string bracketed() { return "[" + host_ + "]:" + std::to_string(port_); }
  // Where new_key_line puts the key pair of `type`.
  std::string other_key(const std::string& type) const { return home_ + "/other_" + type; }
  // A key pair of `type` made for the test: its public half as known_hosts
  // gives a key ("type base64"), or "" when ssh-keygen made none.
  std::string new_key_line(const std::string& type) {
    const std::string key = other_key(type);
    if (std::system(("ssh-keygen -q -t " + type + " -N '' -f " + key).c_str()) != 0) return "";
    std::istringstream pub(file_text(key + ".pub"));
    std::string t, k;
    pub >> t >> k;
    return t.empty() || k.empty() ? "" : t + " " + k;
  }

  std::string host_;
  int port_ = 0;
  std::string home_, saved_home_, known_hosts_;
};

struct Ran {
  std::string out, err;
  int status = -1;
};

Ran run(Connection& c, const std::string& command) {
  Ran r;
  auto cmd = c.run_command(command, false, 30s);
  EXPECT_TRUE(cmd.ok()) << (cmd.ok() ? "" : cmd.error().text);
  if (!cmd.ok()) return r;
  auto out = cmd.value()->read_stdout();
  auto err = cmd.value()->read_stderr();
  auto st = cmd.value()->wait_exit_status();
  EXPECT_TRUE(out.ok() && err.ok() && st.ok());
  if (out.ok()) r.out = out.value();
  if (err.ok()) r.err = err.value();
  if (st.ok()) r.status = st.value();
  return r;
}

// A fresh folder of the connection's user on the server (homes outlive runs).
// "SHA256:..." of a public key file, as ssh-keygen gives it.
std::string fingerprint(const std::string& pub) {
  std::string out;
  if (FILE* p = ::popen(("ssh-keygen -l -E sha256 -f " + pub).c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::istringstream in(out);
  std::string bits, hash;
  in >> bits >> hash;
  EXPECT_EQ(hash.rfind("SHA256:", 0), 0u) << out;
  return hash;
}

std::string scratch(Connection& c) {
  std::string out = run(c, "mktemp -d \"$HOME/qm-test.XXXXXX\"").out;
  EXPECT_FALSE(out.empty());
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// --- opening ---------------------------------------------------------------

TEST_F(SshServer, EachFailureOfOpeningHasItsKind) {
  auto wrong = open_connection(host_, port_, env("QM_PLAIN_USER"), "not-the-password", 10s);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::authentication) << wrong.error().text;

  int closed_port;
  {
    Listener l;
    ASSERT_NE(l.port, 0) << "no loopback listener";
    closed_port = l.port;
  }
  auto refused = open_connection("127.0.0.1", closed_port, "u", "p", 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::os);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;

  Listener silent;
  ASSERT_NE(silent.port, 0) << "no loopback listener";
  auto quiet = open_connection("127.0.0.1", silent.port, "u", "p", 1s);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().kind, ErrorKind::timeout) << quiet.error().text;

  auto unknown = open_connection("nonexistent.invalid", 22, "u", "p", 5s);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ErrorKind::os);
  EXPECT_FALSE(unknown.error().text.empty());
}

TEST_F(SshServer, UnknownHostIsRecordedOnceInBracketedForm) {
  ASSERT_FALSE(exists(home_ + "/.ssh"));
  // The line is written as soon as the key is seen, even when login fails.
  auto failed = open_connection(host_, port_, env("QM_PLAIN_USER"), "wrong", 10s);
  ASSERT_FALSE(failed.ok());
  const std::string first = file_text(known_hosts_);
  EXPECT_EQ(first, bracketed() + " " + host_key_line() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto c = plain();
  ASSERT_TRUE(c);
  c->close();
  auto again = plain();
  ASSERT_TRUE(again);
  EXPECT_EQ(file_text(known_hosts_), first);
}

TEST_F(SshServer, ChangedHostKeyIsRefusedAndTheFileLeftAsItWas) {
  for (const char* type : {"ed25519", "rsa"}) {
    SCOPED_TRACE(type);
    const std::string other = new_key_line(type);
    ASSERT_FALSE(other.empty());
    ::mkdir((home_ + "/.ssh").c_str(), 0700);
    const std::string content =
        "# kept\nexample.org " + host_key_line() + "\n" + bracketed() + " " + other + "\n";
    { std::ofstream(known_hosts_, std::ios::binary | std::ios::trunc) << content; }
    auto c = open_connection(host_, port_, env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"), 10s);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, ErrorKind::ssh);
    EXPECT_NE(c.error().text.find("does not match the known-hosts file"), std::string::npos)
        << c.error().text;
    EXPECT_NE(c.error().text.find(host_), std::string::npos);
    // What the server presented, as ssh-keygen prints it, and the line that
    // disagrees, so the user can compare them with the administrator's.
    EXPECT_NE(c.error().text.find(fingerprint(env("QM_HOST_KEY_PUB"))), std::string::npos)
        << c.error().text;
    EXPECT_NE(c.error().text.find("line 3 of " + known_hosts_), std::string::npos)
        << c.error().text;
    // The key that line holds, and how to repair the file.
    EXPECT_NE(c.error().text.find(fingerprint(other_key(type) + ".pub")), std::string::npos)
        << c.error().text;
    EXPECT_NE(c.error().text.find("remove line 3 from " + known_hosts_ + " and connect again"),
              std::string::npos)
        << c.error().text;
    EXPECT_EQ(file_text(known_hosts_), content);
  }
}

// A hashed line is found for the refusal too (its name is an HMAC).
TEST_F(SshServer, ChangedKeyOnAHashedLineNamesThatLine) {
  const std::string other = new_key_line("ed25519");
  ASSERT_FALSE(other.empty());
  ::mkdir((home_ + "/.ssh").c_str(), 0700);
  std::ofstream(known_hosts_) << "example.org " << host_key_line() << "\n"
                              << bracketed() << " " << other << "\n";
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + known_hosts_ + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(file_text(known_hosts_).rfind("|1|", 0), 0u);
  auto c = open_connection(host_, port_, env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"), 10s);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().text.find("line 2 of " + known_hosts_), std::string::npos) << c.error().text;
}

// The line a refusal names is one that libssh, which decides, took for the
// host: OpenSSH's patterns as libssh reads them (each pattern of a list on
// its own, so a matching "!" pattern only keeps itself from matching;
// patterns compared in lower case; "[name]:*" and "[name]:22" for port 22;
// fields split at spaces; lines with a marker left out). A line that names
// the host but cannot be read, or one libssh would stop reading at, ends
// the attempt instead of letting the host pass as new.
TEST_F(SshServer, RefusalNamesTheLineLibsshMatched) {
  const std::string other = new_key_line("ed25519");
  ASSERT_FALSE(other.empty());
  ::mkdir((home_ + "/.ssh").c_str(), 0700);
  // A name reached on port 22 as far as known_hosts goes.
  std::ofstream(home_ + "/.ssh/config") << "Host aliased\n  HostName " << host_ << "\n  Port "
                                        << port_ << "\n  HostKeyAlias qm-key\n";
  const std::string hashed = [&] {
    const std::string file = home_ + "/to_hash";
    std::ofstream(file) << bracketed() << " " << other << "\n";
    EXPECT_EQ(std::system(("ssh-keygen -q -H -f " + file + " >/dev/null 2>&1").c_str()), 0);
    return file_text(file);
  }();
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
  const std::string long_comment(9000, 'c');

  enum Outcome { connects, changed, unreadable };
  struct Case {
    const char* what;
    bool aliased;  // reached as "aliased" (known_hosts name qm-key, port 22)
    std::string lines;
    Outcome outcome;
    int line;  // the line the refusal names
  };
  const std::string b = bracketed();
  const std::vector<Case> cases = {
      {"plain", false, "example.org " + other + "\n" + b + " " + other + "\n", changed, 2},
      {"hashed", false, "example.org " + other + "\n" + hashed, changed, 2},
      {"wildcard", false, "# c\n[127.0.0.?]:* " + other + "\n", changed, 2},
      {"negated, then a wildcard", false, "!" + b + ",* " + other + "\n", changed, 1},
      {"negated alone", false, "!" + b + " " + other + "\n", connects, 0},
      {"tabs, then spaces", false, b + "\t" + other + "\n" + b + " " + other + "\n", changed, 2},
      {"markers", false,
       "@revoked " + b + " " + other + "\n@cert-authority * " + other + "\n" + b + " " + other +
           "\n",
       changed, 3},
      {"a marker alone", false, "@revoked " + b + " " + other + "\n", connects, 0},
      {"[name]:* at port 22", true, "[qm-key]:* " + other + "\n", changed, 1},
      {"[name]:22", true, "[qm-key]:22 " + other + "\n", changed, 1},
      {"upper case", true, "QM-KEY " + other + "\n", changed, 1},
      {"another port", true, "[qm-key]:2222 " + other + "\n", connects, 0},
      {"a key that cannot be read", false,
       "example.org " + other + "\n" + b + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n", unreadable, 2},
      {"a broken line of another host", false, "example.org ssh-ed25519\n", connects, 0},
      {"a line longer than libssh reads", false,
       "example.org " + other + " " + long_comment + "\n" + b + " " + other + "\n", unreadable, 1},
      {"a NUL byte", false,
       std::string("example.org\0 ", 13) + other + "\n" + b + " " + other + "\n", unreadable, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(known_hosts_, std::ios::binary | std::ios::trunc) << c.lines; }
    auto opened = open_connection(c.aliased ? "aliased" : host_, c.aliased ? 22 : port_,
                                  env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"), 10s);
    if (c.outcome == connects) {
      EXPECT_TRUE(opened.ok()) << opened.error().text;
      if (opened.ok()) opened.value()->close();
      continue;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, ErrorKind::ssh);
    const std::string& text = opened.error().text;
    const std::string line = "line " + std::to_string(c.line);
    EXPECT_NE(text.find(known_hosts_), std::string::npos) << text;
    if (c.outcome == unreadable) {
      EXPECT_NE(text.find(": " + line + " "), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(line + " of " + known_hosts_), std::string::npos) << text;
      EXPECT_NE(text.find("does not match the known-hosts file"), std::string::npos) << text;
      EXPECT_NE(text.find(fingerprint(other_key("ed25519") + ".pub")), std::string::npos) << text;
    }
    EXPECT_EQ(file_text(known_hosts_), c.lines);
  }
}

// A known_hosts that is there but cannot serve pins nothing: the attempt
// fails, naming the file, and never waits on it.
TEST_F(SshServer, KnownHostsThatCannotBeReadEndsTheAttempt) {
  ::mkdir((home_ + "/.ssh").c_str(), 0700);
  const std::string damaged =
      "# fine\n\n" + bracketed() + " " + host_key_line() + "\n" + bracketed() + " ssh-ed25519\n";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a folder", [&] { ASSERT_EQ(::mkdir(known_hosts_.c_str(), 0700), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(known_hosts_.c_str(), 0600), 0); }},
      {"a loop of links",
       [&] { ASSERT_EQ(::symlink(known_hosts_.c_str(), known_hosts_.c_str()), 0); }},
      {"a line of the host without a key", [&] { std::ofstream(known_hosts_) << damaged; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::rmdir(known_hosts_.c_str());
    ::unlink(known_hosts_.c_str());
    c.make();
    auto opened =
        open_connection(host_, port_, env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"), 10s);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, ErrorKind::ssh);
    EXPECT_NE(opened.error().text.find(known_hosts_), std::string::npos) << opened.error().text;
  }
  EXPECT_EQ(file_text(known_hosts_), damaged);

  // ~/.ssh itself a file: no key could ever be pinned, so that ends it too.
  ::unlink(known_hosts_.c_str());
  ::rmdir((home_ + "/.ssh").c_str());
  std::ofstream(home_ + "/.ssh") << "not a folder";
  auto opened = open_connection(host_, port_, env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"), 10s);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().text.find(known_hosts_), std::string::npos) << opened.error().text;
}

TEST_F(SshServer, HashedKnownHostLineIsRecognised) {
  ::mkdir((home_ + "/.ssh").c_str(), 0700);
  {
    std::ofstream(known_hosts_, std::ios::binary) << bracketed() << " " << host_key_line() << "\n";
  }
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + known_hosts_ + " >/dev/null 2>&1").c_str()), 0);
  const std::string hashed = file_text(known_hosts_);
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
  auto c = plain();
  ASSERT_TRUE(c);
  EXPECT_EQ(file_text(known_hosts_), hashed);
}

TEST_F(SshServer, ClosingReleasesSocketsAndThreads) {
  // Warm up once so lazily made process-wide state does not count.
  if (auto c = plain()) c->close();
  const int fds = count_entries("/proc/self/fd");
  const int threads = settled_thread_count();
  for (int i = 0; i < 3; ++i) {
    auto c = plain();
    ASSERT_TRUE(c);
    auto fs = c->open_file_session();
    ASSERT_TRUE(fs.ok());
    EXPECT_EQ(run(*c, "echo hi").out, "hi\n");
    c->close();
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(thread_count_down_to(threads), threads);
}

// --- commands --------------------------------------------------------------

TEST_F(SshServer, CommandGivesBothStreamsAndItsExitStatus) {
  auto c = plain();
  ASSERT_TRUE(c);
  auto r = run(*c, "printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 3);

  // Standard input larger than any channel window arrives whole.
  const std::string input = random_bytes(3 << 20, 1);
  auto cat = c->run_command("cat", false, 30s);
  ASSERT_TRUE(cat.ok());
  std::thread feeder([&] {
    EXPECT_TRUE(cat.value()->write_stdin(input).ok());
    EXPECT_TRUE(cat.value()->flush_stdin().ok());
    EXPECT_TRUE(cat.value()->end_stdin().ok());
  });
  // Reading stderr first is safe: stdout is buffered meanwhile.
  auto err = cat.value()->read_stderr();
  feeder.join();
  auto out = cat.value()->read_stdout();
  ASSERT_TRUE(out.ok() && err.ok());
  EXPECT_EQ(out.value().size(), input.size());
  EXPECT_TRUE(out.value() == input);

  auto tty = c->run_command("tty", true, 30s);
  ASSERT_TRUE(tty.ok());
  auto tty_out = tty.value()->read_stdout();
  ASSERT_TRUE(tty_out.ok());
  EXPECT_EQ(tty_out.value().rfind("/dev/pts/", 0), 0u) << tty_out.value();
}

// Whether a process of `user` whose command line holds `marker` still runs,
// once it has had up to 5 s to end.
bool still_runs(const std::string& user, const std::string& marker) {
  const std::string pgrep = "pgrep -u " + user + " -f " + marker + " >/dev/null";
  for (int i = 0; i < 50 && std::system(pgrep.c_str()) == 0; ++i)
    std::this_thread::sleep_for(100ms);
  return std::system(pgrep.c_str()) == 0;
}

// A command that never stops printing: both streams together keep at most
// MAX_COMMAND_OUTPUT bytes, then the command is ended on the server (not only
// its channel: the shell would go on to what follows) and reads end.
TEST_F(SshServer, CommandOutputIsCutAtItsBound) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string marker = "qm-cut-" + std::to_string(::getpid());
  auto cmd =
      c->run_command("head -c 10000000 /dev/zero; yes >&2; sleep 60; : " + marker, false, 30s);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text;
  auto out = cmd.value()->read_stdout();
  auto err = cmd.value()->read_stderr();
  ASSERT_TRUE(out.ok()) << out.error().text;
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_EQ(out.value().size(), 10000000u);
  EXPECT_EQ(out.value().size() + err.value().size(), MAX_COMMAND_OUTPUT);
  EXPECT_EQ(err.value().substr(0, 4), "y\ny\n");
  EXPECT_TRUE(cmd.value()->output_cut());
  EXPECT_FALSE(still_runs(env("QM_PLAIN_USER"), marker)) << "the cut command went on";
  // A command within the bound is not cut.
  auto small = c->run_command("echo hi", false, 30s);
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(small.value()->read_stdout().ok());
  EXPECT_FALSE(small.value()->output_cut());
}

TEST_F(SshServer, SilentCommandFailsItsReadTimeOut) {
  auto c = plain();
  ASSERT_TRUE(c);
  auto cmd = c->run_command("sleep 30", false, 1s);
  ASSERT_TRUE(cmd.ok());
  auto out = cmd.value()->read_stdout();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, ErrorKind::timeout);
  EXPECT_FALSE(out.error().text.empty());
  // The connection stays usable; releasing the command did not wait for it.
  cmd.value().reset();
  EXPECT_EQ(run(*c, "echo still").out, "still\n");
}

// Another thread (the request's watcher) cancels a command, one that keeps
// printing and one that is silent (so no broken pipe would end it): the
// waiting read ends at once, the remote command ends, and the connection
// goes on.
TEST_F(SshServer, CancelFromAnotherThreadEndsTheWaitAndTheCommand) {
  auto c = plain();
  ASSERT_TRUE(c);
  const char* loops[] = {"while :; do echo x; sleep 0.1; done", "while :; do sleep 0.1; done"};
  int n = 0;
  for (const char* loop : loops) {
    const std::string marker =
        "qm-cancel-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    auto cmd = c->run_command(": " + marker + "; " + loop, false, 15s);
    ASSERT_TRUE(cmd.ok());
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cmd.value()->cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto out = cmd.value()->read_stdout();
    canceller.join();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text, "The command was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    cmd.value().reset();
    EXPECT_FALSE(still_runs(env("QM_PLAIN_USER"), marker)) << "still runs: " << loop;
  }
  EXPECT_EQ(run(*c, "echo still").out, "still\n");
}

TEST_F(SshServer, PrivilegedCommandRunsUnderSudoWithQuotedWords) {
  auto c = sudoer();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  const std::string name = dir + "/it's a $HOME file";
  {
    auto fs = c->open_file_session();
    ASSERT_TRUE(fs.ok());
    auto f = fs.value()->open_for_write(name);
    ASSERT_TRUE(f.ok()) << f.error().text;
    ASSERT_TRUE(f.value()->close().ok());
  }
  ASSERT_TRUE(run_privileged(*c, {"chown", "root:root", name}, env("QM_SUDO_PASSWORD")).ok());
  auto fs = c->open_file_session();
  ASSERT_TRUE(fs.ok());
  auto st = fs.value()->stat(name);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(st.value().uid, 0u);
  // A refused password looks the same to the caller and changes nothing.
  auto plain_conn = plain();
  ASSERT_TRUE(plain_conn);
  auto refused = run_privileged(*plain_conn, {"true"}, "wrong");
  EXPECT_TRUE(refused.ok()) << refused.error().text;
  auto removed = run_privileged(*c, {"rm", name}, env("QM_SUDO_PASSWORD"));
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  EXPECT_FALSE(fs.value()->stat(name).ok());
}

// The checked variant tells a failed command from a done one: its exit
// status, and what it printed after sudo's prompt, line ends and white
// space trimmed and cut at its bound on a character boundary.
TEST_F(SshServer, CheckedPrivilegedCommandFailsWithWhatItPrinted) {
  auto c = sudoer();
  ASSERT_TRUE(c);
  const std::string accented = "\xc3\xa9";
  // The bound falls inside a character, or just after one.
  std::string cut = "x", whole;
  while (cut.size() + accented.size() <= MAX_PRIVILEGED_MESSAGE) cut += accented;
  while (whole.size() + accented.size() <= MAX_PRIVILEGED_MESSAGE) whole += accented;
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> text;  // nullopt: success
  };
  const std::vector<Case> cases = {
      {{"true"}, std::nullopt},
      {{"sh", "-c", "id -u; exit 0"}, std::nullopt},
      {{"sh", "-c", "printf '\\n  no  good\\nat all \\n' >&2; exit 3"}, "no  good\nat all"},
      {{"false"}, "The privileged command ended with exit status 1"},
      {{"sh", "-c", "printf x; for i in $(seq 5000); do printf '\\303\\251'; done; exit 1"}, cut},
      {{"sh", "-c", "for i in $(seq 5000); do printf '\\303\\251'; done; exit 1"}, whole},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.words.back());
    auto r = run_privileged_checked(*c, k.words, env("QM_SUDO_PASSWORD"));
    if (!k.text) {
      EXPECT_TRUE(r.ok()) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::other);
    EXPECT_EQ(r.error().text, *k.text);
  }
  // A refused password, and an account sudo refuses.
  auto plain_conn = plain();
  ASSERT_TRUE(plain_conn);
  auto refused = run_privileged_checked(*plain_conn, {"true"}, "wrong");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::permission_denied);
  EXPECT_EQ(refused.error().text, "sudo refused the password");
  auto not_allowed = run_privileged_checked(*plain_conn, {"true"}, env("QM_PLAIN_PASSWORD"));
  ASSERT_FALSE(not_allowed.ok());
  EXPECT_NE(not_allowed.error().text.find("is not in the sudoers file"), std::string::npos)
      << not_allowed.error().text;
}

// The appending variant's output goes to a file that the login user opens:
// one that is there keeps its owner, a missing one becomes the login user's,
// a link to a file only root may write is refused rather than followed as
// root; sudo's prompt and the command's errors never reach the file.
TEST_F(SshServer, PrivilegedOutputGoesToAFileTheLoginUserOpens) {
  if (::geteuid() != 0) GTEST_SKIP() << "checks owners on the server's disk: needs root";
  auto c = sudoer();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  const auto account = test_support::find_account(env("QM_SUDO_USER"));
  ASSERT_TRUE(account);
  const std::string present = dir + "/present", missing = dir + "/missing";
  const std::string guarded = dir + "/root's", link = dir + "/link";
  std::ofstream(present).flush();
  ASSERT_EQ(::chown(present.c_str(), account->uid, account->gid), 0);
  ASSERT_EQ(::chmod(present.c_str(), 0600), 0);
  std::ofstream(guarded) << "root's own\n";
  ASSERT_EQ(::chmod(guarded.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(guarded.c_str(), link.c_str()), 0);
  const std::string pw = env("QM_SUDO_PASSWORD");
  const std::vector<std::string> words = {"sh", "-c", "id -u; echo aside >&2"};
  const auto owner = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };

  for (const auto& path : {present, missing}) {
    SCOPED_TRACE(path);
    auto r = run_privileged_appending(*c, words, pw, path);
    EXPECT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(file_text(path), "0\n");
    EXPECT_EQ(owner(path), account->uid);
  }
  auto failed =
      run_privileged_appending(*c, {"sh", "-c", "echo partial; echo why >&2; exit 4"}, pw, present);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "why");
  EXPECT_EQ(file_text(present), "0\npartial\n");
  EXPECT_FALSE(run_privileged_appending(*c, words, pw, link).ok());
  EXPECT_EQ(file_text(guarded), "root's own\n");
}

// sudo's own words in a password: the password is never echoed, and only
// sudo asking again counts as a refusal.
TEST_F(SshServer, PrivilegedCommandWorksWhateverThePasswordHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes an account of its own: needs root";
  const std::string user = "qmx-" + std::to_string(::getpid());
  const std::string pw = "a [sudo] Sorry, try again. try again";
  const std::string sudoers = "/etc/sudoers.d/quillmere-test-" + user;
  struct Account {
    std::string user, sudoers;
    ~Account() {
      std::system(
          ("pkill -KILL -u " + user + " 2>/dev/null; userdel -r " + user + " >/dev/null 2>&1")
              .c_str());
      ::unlink(sudoers.c_str());
    }
  } account{user, sudoers};
  ASSERT_EQ(std::system(("useradd -m -s /bin/bash " + user).c_str()), 0);
  {
    FILE* p = ::popen("chpasswd", "w");
    ASSERT_NE(p, nullptr);
    std::fprintf(p, "%s:%s\n", user.c_str(), pw.c_str());
    ASSERT_EQ(::pclose(p), 0);
  }
  // mkdir needs no password: sudo never asks, and the wait ends with it.
  std::ofstream(sudoers) << user << " ALL=(ALL:ALL) ALL\n"
                         << user << " ALL=(ALL:ALL) NOPASSWD: /usr/bin/mkdir\n";
  ::chmod(sudoers.c_str(), 0440);
  // A folder only root may write into.
  const std::string dir = home_ + "/root-only";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ::chmod(home_.c_str(), 0755);

  auto c = connect(user, pw);
  ASSERT_TRUE(c);
  ASSERT_TRUE(run_privileged(*c, {"touch", dir + "/made"}, pw).ok());
  EXPECT_TRUE(exists(dir + "/made"));
  // (A wrong password shows it was never asked for.)
  ASSERT_TRUE(run_privileged(*c, {"mkdir", dir + "/unasked"}, "wrong").ok());
  EXPECT_TRUE(exists(dir + "/unasked"));
  // A refused password still ends the wait.
  auto again = connect(user, pw);
  ASSERT_TRUE(again);
  ASSERT_TRUE(run_privileged(*again, {"-k", "touch", dir + "/refused"}, "try again").ok());
  EXPECT_FALSE(exists(dir + "/refused"));
}

// --- file sessions ---------------------------------------------------------

// The caller's bound holds whatever the file's stat says: a larger file,
// /dev/zero or a link to it fails as too large, a /proc file reads whole.
TEST_F(SshServer, ReadFileStopsPastItsBound) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  const std::size_t bound = 3 * 1024 * 1024 + 5;  // several reads and a short one
  const std::string exact = random_bytes(bound, 7);
  auto fs = c->open_file_session();
  ASSERT_TRUE(fs.ok());
  for (const auto& [name, bytes] : {std::pair{"exact", exact}, std::pair{"over", exact + "x"}}) {
    auto f = fs.value()->open_for_write(dir + "/" + name);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.value()->write(bytes).ok());
    ASSERT_TRUE(f.value()->close().ok());
  }
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);

  auto whole = fs.value()->read_file(dir + "/exact", bound);
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_TRUE(whole.value() == exact);
  for (const std::string& path : {dir + "/over", dir + "/zero", std::string("/dev/zero")}) {
    auto r = fs.value()->read_file(path, bound);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::too_large) << path;
    EXPECT_NE(r.error().text.find(path), std::string::npos) << r.error().text;
  }
  auto proc = fs.value()->read_file("/proc/self/status", bound);
  ASSERT_TRUE(proc.ok()) << proc.error().text;
  EXPECT_NE(proc.value().find("Name:"), std::string::npos);
  // The session is still usable after a refused read.
  EXPECT_TRUE(fs.value()->stat(dir + "/exact").ok());
}

// Pieces handed over whole (as an upload's body comes), from one byte to
// past a packet, are joined into packets on their way: more than the
// server's window of them, so joined packets are cut where the window
// closes, and the file still comes back byte for byte.
TEST_F(SshServer, SmallPiecesHandedOverArriveInOrder) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c) + "/pieces_test";
  auto opened = c->open_file_session();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto& fs = *opened.value();
  ASSERT_TRUE(fs.make_directory(dir).ok());

  const std::string content = random_bytes((6 << 20) + 321, 3);
  auto f = fs.open_for_write(dir + "/joined");
  ASSERT_TRUE(f.ok()) << f.error().text;
  const std::size_t sizes[] = {1, 50, 16 * 1024, 777, 32 * 1024 + 5, 3, 20000};
  for (std::size_t at = 0, i = 0; at < content.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], content.size() - at);
    ASSERT_TRUE(f.value()->write_owned(content.substr(at, n)).ok());
    at += n;
  }
  ASSERT_TRUE(f.value()->close().ok());
  auto back = fs.read_file(dir + "/joined", NO_BOUND);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back.value().size(), content.size());
  EXPECT_TRUE(back.value() == content);
  fs.close();
}

TEST_F(SshServer, FileSessionWritesReadsListsAndRenames) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c) + "/fs_test";
  auto opened = c->open_file_session();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto& fs = *opened.value();
  ASSERT_TRUE(fs.make_directory(dir).ok());

  // Several MiB in uneven pieces, read back whole.
  const std::string content = random_bytes((5 << 20) + 12345, 2);
  auto f = fs.open_for_write(dir + "/big");
  ASSERT_TRUE(f.ok()) << f.error().text;
  for (std::size_t at = 0; at < content.size(); at += 777777) {
    ASSERT_TRUE(f.value()->write(std::string_view(content).substr(at, 777777)).ok());
  }
  ASSERT_TRUE(f.value()->close().ok());
  auto back = fs.read_file(dir + "/big", NO_BOUND);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back.value().size(), content.size());
  EXPECT_TRUE(back.value() == content);

  auto empty = fs.create_exclusive(dir + "/empty");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty.value()->close().ok());
  auto read_empty = fs.read_file(dir + "/empty", NO_BOUND);
  ASSERT_TRUE(read_empty.ok());
  EXPECT_EQ(read_empty.value(), "");

  auto entries = fs.list(dir);
  ASSERT_TRUE(entries.ok());
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& e : entries.value()) sizes[e.name] = e.attrs.size;
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"big", content.size()}, {"empty", 0}}));

  // Truncating write replaces the content.
  auto small = fs.open_for_write(dir + "/big");
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(small.value()->write("short").ok());
  ASSERT_TRUE(small.value()->close().ok());
  EXPECT_EQ(fs.read_file(dir + "/big", NO_BOUND).value(), "short");

  // Rename onto an existing path fails and leaves both files.
  auto onto = fs.rename(dir + "/big", dir + "/empty");
  EXPECT_FALSE(onto.ok());
  EXPECT_EQ(fs.read_file(dir + "/big", NO_BOUND).value(), "short");
  EXPECT_EQ(fs.read_file(dir + "/empty", NO_BOUND).value(), "");
  ASSERT_TRUE(fs.rename(dir + "/big", dir + "/moved").ok());
  EXPECT_FALSE(fs.stat(dir + "/big").ok());

  // Create-exclusive on an existing file fails and leaves it untouched.
  auto again = fs.create_exclusive(dir + "/moved");
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(fs.read_file(dir + "/moved", NO_BOUND).value(), "short");

  // Links: list gives the link itself, stat follows it, all stats at once.
  EXPECT_EQ(run(*c, "ln -s moved " + shell_quote(dir + "/link")).status, 0);
  auto many = fs.stat_many({dir + "/link", dir + "/missing", dir});
  ASSERT_EQ(many.size(), 3u);
  ASSERT_TRUE(many[0].ok());
  EXPECT_EQ(many[0].value().size, 5u);
  EXPECT_FALSE(many[1].ok());
  ASSERT_TRUE(many[2].ok());
  EXPECT_EQ(many[2].value().mode & 0170000, 0040000u);
  bool saw_link = false;
  for (const auto& e : fs.list(dir).value()) {
    if (e.name == "link") {
      saw_link = true;
      EXPECT_EQ(e.attrs.mode & 0170000, 0120000u);
    }
  }
  EXPECT_TRUE(saw_link);

  EXPECT_TRUE(fs.remove(dir + "/moved").ok());
  EXPECT_FALSE(fs.remove(dir + "/moved").ok());
  fs.close();
  EXPECT_FALSE(fs.stat(dir).ok());
}

TEST_F(SshServer, AnOpenFileIsChangedThroughItsHandleWhateverItsNameNowLeadsTo) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  auto opened = c->open_file_session();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto& fs = *opened.value();
  auto other = fs.create_exclusive(dir + "/other", 0600);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.value()->close().ok());
  auto f = fs.create_exclusive(dir + "/held", 0600);
  ASSERT_TRUE(f.ok()) << f.error().text;
  auto& held = *f.value();
  ASSERT_TRUE(held.write("bytes").ok());
  EXPECT_EQ(held.named_by(dir + "/held").value(), true);
  EXPECT_EQ(held.named_by(dir + "/other").value(), false) << "another file of the same owner";

  // The file moves aside and a link to the other file takes its name.
  ASSERT_EQ(::rename((dir + "/held").c_str(), (dir + "/aside").c_str()), 0);
  ASSERT_EQ(::symlink("other", (dir + "/held").c_str()), 0);
  EXPECT_EQ(held.named_by(dir + "/held").value(), false);
  EXPECT_EQ(held.named_by(dir + "/missing").value(), false);
  EXPECT_EQ(held.named_by(dir + "/aside").value(), true);
  const auto account = test_support::find_account(env("QM_PLAIN_USER"));
  ASSERT_TRUE(account);
  ASSERT_TRUE(held.set_owner(account->uid, account->gid).ok());
  ASSERT_TRUE(held.set_permissions(0640).ok());
  const auto mode = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(dir + "/aside"), 0640u);
  EXPECT_EQ(mode(dir + "/other"), 0600u) << "the link was followed";
  auto attrs = held.attributes();
  ASSERT_TRUE(attrs.ok()) << attrs.error().text;
  EXPECT_EQ(attrs.value().size, 5u);
  EXPECT_EQ(attrs.value().mode, 0100640u);
  EXPECT_TRUE(held.close().ok());
  EXPECT_FALSE(held.named_by(dir + "/aside").ok()) << "a closed file";

  // The mode set as the file closes lands on the held file too.
  auto second = fs.create_exclusive(dir + "/second", 0600);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.value()->write("more").ok());
  ASSERT_EQ(::rename((dir + "/second").c_str(), (dir + "/second-aside").c_str()), 0);
  ASSERT_EQ(::symlink("other", (dir + "/second").c_str()), 0);
  EXPECT_TRUE(second.value()->close_with_permissions(0604).ok());
  EXPECT_EQ(mode(dir + "/second-aside"), 0604u);
  EXPECT_EQ(mode(dir + "/other"), 0600u) << "the link was followed";

  // What statvfs(3) gives here, give or take what other tests write meanwhile.
  auto free = fs.free_space(dir);
  ASSERT_TRUE(free.ok()) << free.error().text;
  ASSERT_TRUE(free.value().has_value()) << "OpenSSH offers statvfs@openssh.com";
  struct statvfs local {};
  ASSERT_EQ(::statvfs(dir.c_str(), &local), 0);
  const double here = static_cast<double>(local.f_bavail) * static_cast<double>(local.f_frsize);
  EXPECT_NEAR(static_cast<double>(*free.value()), here, 256.0 * 1024 * 1024);
  EXPECT_FALSE(fs.free_space(dir + "/missing/x").ok());
}

TEST_F(SshServer, PermissionDeniedIsToldApart) {
  auto c = plain();
  ASSERT_TRUE(c);
  auto fs = c->open_file_session();
  ASSERT_TRUE(fs.ok());
  auto denied = fs.value()->create_exclusive("/root/quillmere-denied");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind, ErrorKind::permission_denied) << denied.error().text;
  auto unreadable = fs.value()->read_file("/etc/shadow", NO_BOUND);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind, ErrorKind::permission_denied);
  auto missing = fs.value()->stat("/nonexistent/quillmere");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().kind, ErrorKind::permission_denied);
  EXPECT_FALSE(missing.error().text.empty());
}

TEST_F(SshServer, ReadWithinALimitTellsTooLargeAndEachFailureApart) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  ASSERT_EQ(run(*c, "printf 0123456789 > " + dir + "/ten").status, 0);
  auto fs = c->open_file_session();
  ASSERT_TRUE(fs.ok());
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::optional<std::string> bytes;  // when it succeeds
    bool denied;                       // when it fails
  };
  const Case cases[] = {
      {dir + "/ten", 10, "0123456789", false},
      {dir + "/ten", 9, std::nullopt, false},
      {dir + "/missing", 100, std::nullopt, false},
      {"/etc/shadow", 1 << 20, std::nullopt, true},    // stat works, open is denied
      {"/root/.bashrc", 1 << 20, std::nullopt, true},  // the stat itself is denied
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " within " + std::to_string(k.limit));
    auto r = fs.value()->read_file_within(k.path, k.limit);
    if (k.path.find("/ten") != std::string::npos) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r.value(), k.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind == ErrorKind::permission_denied, k.denied) << r.error().text;
      EXPECT_FALSE(r.error().text.empty());
    }
  }
  // The session is still good after every kind of outcome.
  EXPECT_EQ(fs.value()->read_file(dir + "/ten", 10).value(), "0123456789");
}

// The READs follow the STAT's size: files of every size come whole, and a
// file whose STAT says 0 bytes while it holds more (a /proc file) is read
// on past that size.
TEST_F(SshServer, ReadWithinGetsWholeFilesWhateverTheirStatSays) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  auto fs = c->open_file_session();
  ASSERT_TRUE(fs.ok());
  const std::uint64_t limit = 2 * 1024 * 1024;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100'000},
                                 std::size_t{32 * 1024}, std::size_t{limit}}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, 11);
    auto f = fs.value()->open_for_write(dir + "/f");
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.value()->write(bytes).ok());
    ASSERT_TRUE(f.value()->close().ok());
    auto r = fs.value()->read_file_within(dir + "/f", limit);
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(r.value().has_value());
    EXPECT_TRUE(*r.value() == bytes);
  }
  auto proc = fs.value()->read_file_within("/proc/self/status", limit);
  ASSERT_TRUE(proc.ok()) << proc.error().text;
  ASSERT_TRUE(proc.value().has_value());
  EXPECT_NE(proc.value()->find("Name:"), std::string::npos);
}

// One file session takes in many times its channel's receive window (which
// the loop widens again as data comes), every byte in place.
TEST_F(SshServer, OneFileSessionReadsManyWindowsOfData) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  auto fs = c->open_file_session();
  ASSERT_TRUE(fs.ok());
  const std::string content = random_bytes(40 * 1024 * 1024 + 4321, 12);
  auto f = fs.value()->open_for_write(dir + "/big");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.value()->write(content).ok());
  ASSERT_TRUE(f.value()->close().ok());
  for (int round = 0; round < 2; ++round) {
    auto back = fs.value()->read_file(dir + "/big", NO_BOUND);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back.value().size(), content.size());
    EXPECT_TRUE(back.value() == content);
  }
}

TEST_F(SshServer, NewFileModeIsReadOffAProbeThatLeavesNothingBehind) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  ASSERT_EQ(run(*c, "printf keep > " + dir + "/taken && chmod 640 " + dir + "/taken").status, 0);
  std::uint32_t server_default = 0;  // of a file made without attributes
  {
    auto fs = c->open_file_session();
    ASSERT_TRUE(fs.ok());
    auto made = fs.value()->create_exclusive(dir + "/made");
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(made.value()->close().ok());
    server_default = fs.value()->stat(dir + "/made").value().mode & 07777;
  }
  struct Case {
    std::string probe;
    bool asked;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {dir + "/probe-1", true, server_default},
      {dir + "/probe-2", false, std::nullopt},        // never asked for: close() removes it
      {dir + "/taken", true, std::nullopt},           // a path that exists is left alone
      {"/root/quillmere-probe", true, std::nullopt},  // a folder that refuses it
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.probe);
    auto fs = c->open_file_session();
    ASSERT_TRUE(fs.ok());
    fs.value()->learn_new_file_mode(k.probe);
    // A request of the session's own, which the probe's requests travel with.
    ASSERT_TRUE(fs.value()->stat(dir).ok());
    if (k.asked) {
      EXPECT_EQ(fs.value()->new_file_mode(), k.want);
      EXPECT_EQ(fs.value()->new_file_mode(), k.want);  // kept with the session
    }
    fs.value()->close();
  }
  auto fs = c->open_file_session();
  ASSERT_TRUE(fs.ok());
  std::set<std::string> names;
  for (const auto& e : fs.value()->list(dir).value()) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"made", "taken"}));
  EXPECT_EQ(fs.value()->read_file(dir + "/taken", NO_BOUND).value(), "keep");
  EXPECT_EQ(fs.value()->stat(dir + "/taken").value().mode & 07777, 0640u);
}

// This connection's sftp-server processes on the server: the children of the
// sshd process that runs its commands.
int sftp_servers(Connection& c) {
  const std::string out = run(c, "pgrep -c -P $PPID -x sftp-server || true").out;
  return out.empty() ? -1 : std::stoi(out);
}

TEST_F(SshServer, OneSpareFileSessionWaitsAndGoesWithTheConnection) {
  auto c = plain();
  ASSERT_TRUE(c);
  const auto settles_at = [&](int want) {
    int got = -1;
    for (int i = 0; i < 100 && (got = sftp_servers(*c)) != want; ++i)
      std::this_thread::sleep_for(50ms);
    return got;
  };
  EXPECT_EQ(settles_at(1), 1) << "the spare, started at login";
  std::vector<std::unique_ptr<FileSession>> held;
  for (int i = 0; i < 3; ++i) {
    auto fs = c->open_file_session();
    ASSERT_TRUE(fs.ok()) << fs.error().text;
    ASSERT_TRUE(fs.value()->stat("/").ok());
    held.push_back(std::move(fs).value());
  }
  // Each session its own, plus one spare, never more.
  EXPECT_EQ(settles_at(4), 4);
  held[1]->close();
  EXPECT_TRUE(held[0]->stat("/").ok());
  EXPECT_TRUE(held[2]->stat("/").ok());
  held.clear();
  EXPECT_EQ(settles_at(1), 1);

  const std::string sshd = run(*c, "echo $PPID").out;
  c->close();
  auto other = plain();
  ASSERT_TRUE(other);
  std::string gone;
  for (int i = 0; i < 100; ++i) {
    gone = run(*other, "pgrep -c -P " + sshd + " -x sftp-server || true").out;
    if (gone == "0\n") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(gone, "0\n");
}

// --- concurrency and ending ------------------------------------------------

TEST_F(SshServer, RequestsOnOneConnectionProgressTogether) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  const std::string file = dir + "/parallel_upload";
  const std::string go = shell_quote(dir + "/go");
  // A command that stays silent until all the others have finished: were any
  // of them held up behind it, it would never be released and would fail
  // its read time-out instead.
  std::thread silent([&] {
    auto cmd = c->run_command("until [ -e " + go + " ]; do sleep 0.1; done; echo late", false,
                              std::chrono::milliseconds(60s));
    ASSERT_TRUE(cmd.ok());
    auto out = cmd.value()->read_stdout();
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(out.value(), "late\n");
  });
  std::vector<std::thread> others;
  for (int i = 0; i < 20; ++i) {
    others.emplace_back(
        [&, i] { EXPECT_EQ(run(*c, "echo " + std::to_string(i)).out, std::to_string(i) + "\n"); });
  }
  others.emplace_back([&] {
    auto fs = c->open_file_session();
    ASSERT_TRUE(fs.ok());
    auto entries = fs.value()->list("/etc");
    ASSERT_TRUE(entries.ok());
    EXPECT_GT(entries.value().size(), 10u);
  });
  others.emplace_back([&] {
    auto fs = c->open_file_session();
    ASSERT_TRUE(fs.ok());
    auto f = fs.value()->create_exclusive(file);
    ASSERT_TRUE(f.ok()) << f.error().text;
    const std::string piece = random_bytes(1 << 20, 3);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(f.value()->write(piece).ok());
    ASSERT_TRUE(f.value()->close().ok());
    auto st = fs.value()->stat(file);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.value().size, 16u << 20);
  });
  for (auto& t : others) t.join();
  EXPECT_EQ(run(*c, "touch " + go).status, 0);
  silent.join();
}

// The harness's server has OpenSSH's default MaxSessions (10): requests past
// it wait for a session in turn instead of failing.
TEST_F(SshServer, MoreRequestsThanTheServerHasSessionsWaitTheirTurn) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  const std::string file = dir + "/two-mib";
  const std::string bytes = random_bytes(2 << 20, 9);
  {
    auto fs = c->open_file_session();
    ASSERT_TRUE(fs.ok());
    auto f = fs.value()->create_exclusive(file);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.value()->write(bytes).ok());
    ASSERT_TRUE(f.value()->close().ok());
  }
  // Each request keeps its session a while, so that all are open at once.
  std::atomic<int> done{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < 16; ++i) {
    requests.emplace_back([&, i] {
      auto fs = c->open_file_session();
      ASSERT_TRUE(fs.ok()) << fs.error().text;
      if (i % 2 == 0) {
        auto entries = fs.value()->list(dir);
        ASSERT_TRUE(entries.ok()) << entries.error().text;
        EXPECT_EQ(entries.value().size(), 1u);
      } else {
        auto read = fs.value()->read_file(file, NO_BOUND);
        ASSERT_TRUE(read.ok()) << read.error().text;
        EXPECT_TRUE(read.value() == bytes);
      }
      std::this_thread::sleep_for(300ms);
      ++done;
    });
  }
  for (int i = 0; i < 4; ++i) {
    requests.emplace_back([&, i] {
      const Ran r = run(*c, "sleep 0.3; echo " + std::to_string(i));
      EXPECT_EQ(r.out, std::to_string(i) + "\n");
      ++done;
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(done.load(), 20);
}

TEST_F(SshServer, ClosingDuringACommandAndAnUploadFailsThemCleanly) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c);
  std::atomic<bool> uploading{false};
  Result<std::string> cmd_result{std::string()};
  Result<void> upload_result;
  std::thread command([&] {
    auto cmd = c->run_command("sleep 30", false, std::nullopt);
    ASSERT_TRUE(cmd.ok());
    cmd_result = cmd.value()->read_stdout();
  });
  std::thread upload([&] {
    // Set on every way out too, so a failed step cannot leave the test waiting.
    struct Mark {
      std::atomic<bool>& flag;
      ~Mark() { flag = true; }
    } mark{uploading};
    auto fs = c->open_file_session();
    ASSERT_TRUE(fs.ok());
    auto f = fs.value()->open_for_write(dir + "/cut_upload");
    ASSERT_TRUE(f.ok());
    const std::string piece(256 * 1024, 'u');
    for (int i = 0; i < 100000; ++i) {
      upload_result = f.value()->write(piece);
      uploading = true;
      if (!upload_result.ok()) return;
    }
    upload_result = f.value()->close();
  });
  while (!uploading) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  c->close();
  command.join();
  upload.join();
  ASSERT_FALSE(cmd_result.ok());
  EXPECT_FALSE(cmd_result.error().text.empty());
  ASSERT_FALSE(upload_result.ok());
  EXPECT_FALSE(upload_result.error().text.empty());
  // Later operations fail with a text too.
  auto later = c->run_command("true", false, std::nullopt);
  ASSERT_FALSE(later.ok());
  EXPECT_FALSE(later.error().text.empty());
  EXPECT_FALSE(c->open_file_session().ok());
  c->close();  // idempotent
}

TEST_F(SshServer, ALostConnectionFailsPendingAndLaterOperations) {
  auto c = plain();
  ASSERT_TRUE(c);
  auto fs = c->open_file_session();
  ASSERT_TRUE(fs.ok());
  auto waiting = c->run_command("sleep 30", false, std::nullopt);
  ASSERT_TRUE(waiting.ok());
  // The server side of this very connection ends itself.
  auto killer = c->run_command("kill -9 $PPID", false, std::nullopt);
  ASSERT_TRUE(killer.ok());
  auto out = waiting.value()->read_stdout();
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.error().text.empty());
  EXPECT_FALSE(fs.value()->stat("/").ok());
  EXPECT_FALSE(c->run_command("true", false, std::nullopt).ok());
}

// --- listing and liveness --------------------------------------------------

TEST_F(SshServer, ListingKeepsTheServersOrderAcrossManyReplies) {
  auto c = plain();
  ASSERT_TRUE(c);
  const std::string dir = scratch(*c) + "/many";
  // Enough names for far more replies than READDIRs in flight, so the
  // window refills many times; `ls -f` gives the directory's own order.
  ASSERT_EQ(run(*c, "mkdir " + shell_quote(dir) + " && cd " + shell_quote(dir) +
                        " && seq -f 'name-with-some-length-%05g' 1 4000 | xargs touch && "
                        "mkdir empty")
                .status,
            0);
  std::istringstream ls(run(*c, "ls -f " + shell_quote(dir)).out);
  std::vector<std::string> expected;
  for (std::string line; std::getline(ls, line);) {
    if (line != "." && line != "..") expected.push_back(line);
  }
  ASSERT_EQ(expected.size(), 4001u);

  auto opened = c->open_file_session();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto& fs = *opened.value();
  auto listed = fs.list(dir);
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  std::vector<std::string> names;
  for (const auto& e : listed.value()) names.push_back(e.name);
  EXPECT_TRUE(names == expected) << names.size() << " names, first " << names.front();

  // An empty folder ends at the first reply; the READDIRs still in flight
  // are dropped without disturbing the next requests on the session.
  auto empty = fs.list(dir + "/empty");
  ASSERT_TRUE(empty.ok()) << empty.error().text;
  EXPECT_TRUE(empty.value().empty());
  auto missing = fs.list(dir + "/missing");
  EXPECT_FALSE(missing.ok());
  auto again = fs.list(dir);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again.value().size(), 4001u);
  auto st = fs.stat(dir + "/empty");
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(st.value().mode & 0170000, 0040000u);
}

// Short liveness bounds, so that silence is noticed within seconds, yet wide
// enough for a keep-alive's answer on a machine busy with parallel tests.
constexpr detail::Liveness QUICK{std::chrono::milliseconds(500), std::chrono::milliseconds(6000)};

TEST_F(SshServer, KeepAlivesCarryALongSilentWait) {
  auto c = detail::open_connection(host_, port_, env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"),
                                   10s, QUICK);
  ASSERT_TRUE(c.ok()) << c.error().text;
  // Silent for more than twice the loss bound: only the answers to the
  // keep-alives show the server is there.
  auto cmd = c.value()->run_command("sleep 13; echo ok", false, std::nullopt);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text;
  auto out = cmd.value()->read_stdout();
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out.value(), "ok\n");
}

// Anything thrown on the loop thread fails the connection's work with its
// text; the process goes on.
TEST_F(SshServer, AFailureOnTheLoopThreadFailsPendingWork) {
  auto fail = std::make_shared<std::atomic<bool>>(false);
  auto c = detail::open_connection(host_, port_, env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"),
                                   10s, detail::Liveness{}, [fail] {
                                     if (*fail) throw std::runtime_error("injected fault");
                                   });
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto waiting = c.value()->run_command("sleep 30", false, std::nullopt);
  ASSERT_TRUE(waiting.ok());
  *fail = true;
  auto status = waiting.value()->wait_exit_status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::ssh);
  EXPECT_NE(status.error().text.find("injected fault"), std::string::npos) << status.error().text;
  auto later = c.value()->open_file_session();
  ASSERT_FALSE(later.ok());
  EXPECT_FALSE(later.error().text.empty());
  c.value()->close();
}

TEST_F(SshServer, AServerThatFallsSilentIsDeclaredLost) {
  auto c = detail::open_connection(host_, port_, env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"),
                                   10s, QUICK);
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto& conn = *c.value();
  // The sshd process that serves this connection (the commands' parent).
  const std::string ppid = run(conn, "echo $PPID").out;
  const pid_t server = static_cast<pid_t>(std::atol(ppid.c_str()));
  ASSERT_GT(server, 1) << ppid;
  auto fs = conn.open_file_session();
  ASSERT_TRUE(fs.ok());
  auto waiting = conn.run_command("sleep 60", false, std::nullopt);
  ASSERT_TRUE(waiting.ok());
  // It stops itself: TCP stays up, but nothing answers any more.
  auto stopper = conn.run_command("kill -STOP $PPID", false, std::nullopt);
  ASSERT_TRUE(stopper.ok());
  auto status = waiting.value()->wait_exit_status();
  ::kill(server, SIGKILL);  // that one process only; a stopped one dies too
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::ssh);
  EXPECT_NE(status.error().text.find("answered nothing"), std::string::npos) << status.error().text;
  auto later = fs.value()->stat("/");
  ASSERT_FALSE(later.ok());
  EXPECT_FALSE(later.error().text.empty());
}

}  // namespace

// A server that offers two host-key types, and a known_hosts file that
// records only the one a plain exchange would not pick first: the exchange
// must prefer the recorded type, or the key would be refused.
TEST_F(SshServer, RecordedKeyTypeIsPreferredInTheExchange) {
  const std::string dir = home_ + "/two-keys";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (const char* type : {"ed25519", "ecdsa"}) {
    const std::string cmd = std::string("ssh-keygen -q -N '' -t ") + type + " -f " + dir + "/" +
                            type + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // A free port: bound once by us, then handed to sshd.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  close(probe);
  std::ofstream(dir + "/config") << "Port " << port << "\nListenAddress 127.0.0.1\n"
                                 << "HostKey " << dir << "/ed25519\nHostKey " << dir << "/ecdsa\n"
                                 << "PidFile " << dir << "/pid\nPasswordAuthentication yes\n"
                                 << "KbdInteractiveAuthentication no\nUsePAM yes\n"
                                 << "StrictModes no\nLogLevel ERROR\n";
  const pid_t sshd = fork();
  ASSERT_GE(sshd, 0);
  if (sshd == 0) {
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", (dir + "/config").c_str(), "-E",
          (dir + "/log").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{sshd};
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    up = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "the test's sshd did not start: " << file_text(dir + "/log");

  std::istringstream pub(file_text(dir + "/ecdsa.pub"));
  std::string type, key;
  pub >> type >> key;
  const std::string line = "[127.0.0.1]:" + std::to_string(port) + " " + type + " " + key + "\n";
  mkdir((home_ + "/.ssh").c_str(), 0700);
  std::ofstream(known_hosts_) << line;
  auto c = open_connection("127.0.0.1", port, env("QM_PLAIN_USER"), env("QM_PLAIN_PASSWORD"), 10s);
  ASSERT_TRUE(c.ok()) << c.error().text;
  c.value()->close();
  EXPECT_EQ(file_text(known_hosts_), line);
}

}  // namespace quillmere::ssh
