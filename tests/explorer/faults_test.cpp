// The handlers under faults of the world around them: an SSH server killed
// in the middle of an upload, a download, a listing and a command; a network
// link that drops every packet for 30 s; a disconnect and re-connect while
// requests run; a full remote /tmp; the Secret Service stopped while a
// profile is saved; a read-only profile folder.
//
// Servers that a test harms are its own: a second sshd with the harness's
// configuration on a port of its own (optionally in a mount namespace with a
// 1 MiB /tmp, or in a network namespace behind a veth pair), a dbus-daemon
// and gnome-keyring of its own. They are ended by pid, the sshd together with
// its per-connection children. The harness's sshd only serves the checks that
// the program still works afterwards.
//
// Every case checks that each request answers within its bound with its
// failure answer, that a later request works, that no thread or file
// descriptor is left behind, and that no remote or profile file is left
// half-written.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "explorer/fake_request.hpp"
#include "explorer/support.hpp"
#include "internal/paths.hpp"
#include "internal/registry.hpp"
#include "internal/views.hpp"
#include "support/system.hpp"

namespace quillmere::explorer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::env;
using test_support::file_text;
using testing::FakeBrowser;
using testing::FakeRequest;
using testing::listed_entries;
using testing::location;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Compares bytes without printing them: a mismatch names sizes and the
// first differing offset.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << at;
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

// Runs a command given as words, waits for it, and gives its exit status.
int run(const std::vector<std::string>& words) {
  const test_support::ChildProgram program(words);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    program.exec();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a command given as words with `extra` added to its environment and
// `input` on its standard input; gives its pid.
pid_t spawn(const std::vector<std::string>& words,
            const std::vector<std::pair<std::string, std::string>>& extra = {},
            const std::string& input = "") {
  const test_support::ChildProgram program(words, {}, extra);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    program.exec();
  }
  close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  close(in[1]);
  return pid;
}

void end_child(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

int count_entries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

struct Counts {
  int threads = 0;
  int fds = 0;
};

Counts counts() { return {count_entries("/proc/self/task"), count_entries("/proc/self/fd")}; }

// Waits up to `limit` for the process to be back at (or below) `base`.
Counts settle(const Counts& base, std::chrono::seconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  Counts now = counts();
  while ((now.threads > base.threads || now.fds > base.fds) && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = counts();
  }
  return now;
}

// Every process's parent, from /proc/<pid>/stat.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = file_text(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
      out[std::stoi(name)] = ppid;
    }
  }
  return out;
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  const auto parent = parents();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

std::string comm_of(pid_t pid) {
  std::string c = file_text("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

bool tcp_accepts(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A second OpenSSH server with the harness's configuration, on its own port,
// started and ended by this test. Its files live under /var/tmp, so a mount
// namespace with a small /tmp does not hide them.
class PrivateSshd {
 public:
  struct Options {
    bool small_tmp = false;  // a small tmpfs over /tmp, in a mount namespace
    std::string tmp_size = "1m";
    std::string netns;  // run inside this network namespace
    std::string address = "127.0.0.1";
    std::string subsystem = "/usr/lib/openssh/sftp-server";  // the sftp command
    std::string extra_config;                                // more lines for sshd_config
  };

  PrivateSshd() {
    static int counter = 0;
    dir_ = fs::path("/var/tmp") /
           ("qm-faults-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~PrivateSshd() {
    kill_all();
    fs::remove_all(dir_);
  }

  // Starts the server on its port, a free one at the first start. Another
  // test's server may take that port between the choice and the bind (the
  // probe would then reach that server): the server counts as up only once
  // it wrote its pid file, which sshd does after binding, and a server that
  // could not bind gets another free port.
  bool start(const Options& options) {
    const bool choose_port = port_ == 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (choose_port) port_ = test_support::free_port();
      switch (start_once(options)) {
        case Started::listening:
          return true;
        case Started::ended:  // reaped already
          if (choose_port) continue;
          return false;
        case Started::silent:
          return false;
      }
    }
    return false;
  }

  enum class Started { listening, ended, silent };

  Started start_once(const Options& options) {
    options_ = options;
    fs::remove(dir_ / "sshd.pid");
    const fs::path key = dir_ / "host_ed25519";
    if (!fs::exists(key) && run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string(),
                                 "-C", "quillmere-faults"}) != 0) {
      return Started::silent;
    }
    std::ofstream(dir_ / "sshd_config")
        << "Port " << port_ << "\nListenAddress " << options.address << "\nHostKey " << key.string()
        << "\nPidFile " << (dir_ / "sshd.pid").string()
        << "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
           "PubkeyAuthentication yes\nUsePAM yes\nPermitRootLogin no\nStrictModes no\n"
           "LoginGraceTime 60\nLogLevel ERROR\n"
        << options.extra_config << "Subsystem sftp " << options.subsystem << "\n";
    const std::string config = (dir_ / "sshd_config").string();
    const std::string log = (dir_ / "log").string();
    std::vector<std::string> words;
    if (!options.netns.empty()) words = {"ip", "netns", "exec", options.netns};
    if (options.small_tmp) {
      // unshare and sh both exec, so the pid stays the sshd's.
      const std::string script = "mount -t tmpfs -o size=" + options.tmp_size +
                                 " qm-small-tmp /tmp && "
                                 "exec /usr/sbin/sshd -D -f \"$0\" -E \"$1\"";
      for (const char* w : {"unshare", "-m", "--propagation", "private", "sh", "-c", script.c_str(),
                            config.c_str(), log.c_str()}) {
        words.emplace_back(w);
      }
    } else {
      for (const std::string& w :
           std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", config, "-E", log}) {
        words.push_back(w);
      }
    }
    pid_ = spawn(words);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return Started::ended;
      }
      if (fs::exists(dir_ / "sshd.pid") && tcp_accepts(options.address, port_)) {
        return Started::listening;
      }
      std::this_thread::sleep_for(25ms);
    }
    return Started::silent;
  }

  // SIGKILL to the server and to every process below it (the per-connection
  // sshd processes and what they run), collected before any of them dies.
  void kill_all() {
    if (pid_ <= 0) return;
    std::set<pid_t> killed;
    for (int pass = 0; pass < 3; ++pass) {
      for (const pid_t p : process_tree(pid_)) {
        if (killed.insert(p).second) kill(p, SIGKILL);
      }
    }
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The processes below the server whose name is `name`.
  std::vector<pid_t> find(const std::string& name) const {
    std::vector<pid_t> out;
    if (pid_ <= 0) return out;
    for (const pid_t p : process_tree(pid_)) {
      if (p != pid_ && comm_of(p) == name) out.push_back(p);
    }
    return out;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The server's own folder (under /var/tmp, root's, readable by all).
  const fs::path& dir() const { return dir_; }
  // The server's view of a path (its mount namespace's).
  fs::path seen(const fs::path& p) const {
    return fs::path("/proc") / std::to_string(pid_) / "root" / p.relative_path();
  }

 private:
  fs::path dir_;
  Options options_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One handler call on a thread of its own, so the test can harm the server
// while it runs and bound the wait for its answer.
class Running {
 public:
  explicit Running(std::function<web::Answer()> work)
      : thread_([this, work = std::move(work)] {
          web::Answer a = work();
          {
            std::lock_guard lock(mutex_);
            answer_ = std::move(a);
          }
          done_.notify_all();
        }) {}
  ~Running() {
    if (thread_.joinable()) thread_.join();
  }

  // True when the answer came within `bound`.
  bool wait(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, bound, [&] { return answer_.has_value(); });
  }
  // Waits for the answer however long it takes (after a failed wait()).
  web::Answer& answer() {
    if (thread_.joinable()) thread_.join();
    return *answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<web::Answer> answer_;
  std::thread thread_;
};

// An upload whose body calls `hook` once `at` bytes of the file were read.
class HookedUpload : public FakeRequest {
 public:
  HookedUpload(FakeBrowser& browser, std::size_t at, std::function<void()> hook)
      : FakeRequest(browser, "POST"), at_(at), hook_(std::move(hook)) {}
  web::Piece read_piece(std::string& piece) override {
    if (!fired_ && sent_ >= at_) {
      fired_ = true;
      hook_();
    }
    const auto got = FakeRequest::read_piece(piece);
    if (got == web::Piece::data) sent_ += piece.size();
    return got;
  }

 private:
  std::size_t at_;
  std::function<void()> hook_;
  std::size_t sent_ = 0;
  bool fired_ = false;
};

// Staging files in a /tmp for the given file name.
std::set<std::string> staging_files(const fs::path& tmp, const std::string& for_name) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename();
    if (n.rfind(for_name + ".quillmere-", 0) == 0) found.insert(n);
  }
  return found;
}

// The bounds a request answers within: a channel start and one SFTP reply
// (60 s each), with room to spare.
constexpr auto REQUEST_BOUND = 150s;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QM_SSH_PORT").empty() || env("QM_SUDO_USER").empty()) {
      GTEST_SKIP() << "needs the test servers and accounts (run through make test as root)";
    }
    user_ = env("QM_SUDO_USER");
    password_ = env("QM_SUDO_PASSWORD");
    harness_port_ = std::stoi(env("QM_SSH_PORT"));
    const auto account = test_support::find_account(user_);
    ASSERT_TRUE(account);
    uid_ = account->uid;
    gid_ = account->gid;
    home_ = account->home;
    const std::string tag = std::to_string(getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    work_ = home_ / ("faults-" + tag);
    fs::remove_all(work_);
    fs::create_directories(work_);
    own(work_);
    scratch_ = fs::temp_directory_path() / ("qm-faults-" + tag);
    fs::create_directories(scratch_);
    browser_.store = &keys_;
  }

  void TearDown() override {
    unregister_connection(browser_.session_key);
    if (!work_.empty()) fs::remove_all(work_);
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // The profile store the handlers use, with an in-memory password store
  // unless the test brings its own.
  void use_profiles(std::unique_ptr<CredentialStore> credentials = nullptr) {
    credentials_ = credentials ? std::move(credentials) : make_memory_store();
    profiles_ = std::make_shared<ProfileStore>(profiles_file(), *credentials_);
  }
  fs::path profiles_file() const { return scratch_ / "quillmere" / "profiles.json"; }

  // One connect, listing and disconnect against the harness's server, so
  // that what is set up once per process (libssh, known_hosts) is in the
  // counts taken afterwards.
  void warm_up_and_count() {
    connect_ok(harness_port_);
    ASSERT_EQ(listing(work_.string()).context.count("error"), 0u);
    disconnect();
    base_ = counts();
  }

  void expect_nothing_left() {
    disconnect();
    const Counts now = settle(base_);
    EXPECT_LE(now.threads, base_.threads) << "threads left behind";
    EXPECT_LE(now.fds, base_.fds) << "file descriptors left behind";
  }

  void own(const fs::path& p) { ASSERT_EQ(lchown(p.c_str(), uid_, gid_), 0) << p; }

  fs::path make_file(const std::string& name, const std::string& bytes) {
    fs::path p = work_ / name;
    write_file(p, bytes);
    own(p);
    return p;
  }

  web::Answer connect(int port, const std::string& password, const std::string& profile = "",
                      const std::string& host = "127.0.0.1") {
    return testing::retrying_dropped_handshakes([&] {
      FakeRequest r(browser_, "POST");
      r.field("host", host)
          .field("port", std::to_string(port))
          .field("username", user_)
          .field("password", password);
      if (!profile.empty()) r.field("profile_name", profile);
      return connect_view(r, *profiles_);
    });
  }

  void connect_ok(int port, const std::string& host = "127.0.0.1") {
    const auto a = connect(port, password_, "", host);
    ASSERT_EQ(a.status, 302) << a.context.dump();
    ASSERT_EQ(location(a), "/explorer/");
  }

  // `sshd` started with a 1 MiB /tmp, and connected to.
  void connect_with_small_tmp(PrivateSshd& sshd, const std::string& size = "1m") {
    PrivateSshd::Options small;
    small.small_tmp = true;
    small.tmp_size = size;
    ASSERT_TRUE(sshd.start(small));
    connect_ok(sshd.port());
  }

  void disconnect() {
    FakeRequest d(browser_, "GET");
    (void)disconnect_view(d);
  }

  web::Answer listing(const std::string& path, FakeBrowser* browser = nullptr) {
    FakeRequest r(browser ? *browser : browser_, "GET");
    r.query_value("path", path);
    return explorer_view(r);
  }
  web::Answer download(const std::string& path, FakeBrowser* browser = nullptr) {
    FakeRequest r(browser ? *browser : browser_, "GET");
    r.query_value("path", path);
    return download_view(r);
  }
  web::Answer command(const std::string& line, FakeBrowser* browser = nullptr) {
    FakeRequest r(browser ? *browser : browser_, "POST");
    r.field("command", line);
    return terminal_view(r);
  }
  web::Answer upload(const std::string& current, const std::string& name, const std::string& bytes,
                     FakeBrowser* browser = nullptr) {
    FakeRequest r(browser ? *browser : browser_, "POST");
    r.field("current_path", current).file("file", name, bytes);
    return upload_view(r);
  }

  // A copy of the browser that threads may use on their own.
  FakeBrowser clone(std::set<std::string>& keys) {
    keys = keys_;
    FakeBrowser b;
    b.session_key = browser_.session_key;
    b.store = &keys;
    return b;
  }

  // The answer shapes of a failed request.
  static void expect_listing_failure(const web::Answer& a) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.page, "explorer/explorer.html");
    // The failure's text alone, and for a lost connection the way to sign
    // in again.
    auto values = a.context;
    values.erase("sign_in_url");
    ASSERT_EQ(values.size(), 1u) << a.context.dump();
    EXPECT_FALSE(a.context["error"].get<std::string>().empty());
  }
  static void expect_download_failure(const web::Answer& a) {
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body.rfind("Error: ", 0), 0u) << a.body;
  }
  static void expect_command_failure(const web::Answer& a) {
    EXPECT_EQ(a.status, 200);
    const auto output = nlohmann::json::parse(a.body)["output"].get<std::string>();
    EXPECT_EQ(output.rfind("Error: ", 0), 0u) << output;
  }

  // After a fault: the program serves again, on a fresh connection to the
  // harness's server.
  void expect_serving_again() {
    disconnect();
    connect_ok(harness_port_);
    const auto a = listing(work_.string());
    EXPECT_EQ(a.context.count("error"), 0u) << a.context.dump();
    EXPECT_EQ(nlohmann::json::parse(command("echo again").body)["output"], "again");
  }

  std::string user_, password_;
  int harness_port_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path home_, work_, scratch_;
  std::unique_ptr<CredentialStore> credentials_;
  std::shared_ptr<ProfileStore> profiles_;  // over credentials_
  std::set<std::string> keys_;
  FakeBrowser browser_;
  Counts base_;
};

// Waits for an inotify event of `mask` on `path`, at most `limit`.
class Watch {
 public:
  Watch(const fs::path& path, std::uint32_t mask) {
    fd_ = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(fd_, path.c_str(), mask);
  }
  ~Watch() { close(fd_); }
  bool wait(std::chrono::seconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return false;
    char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_ = -1;
};

// A server whose only algorithms of a kind are ones left off here gets one
// sentence naming what it offers, not libssh's key-exchange dump.
TEST_F(Faults, AServerOfferingOnlyWeakAlgorithmsIsNamedAsSuch) {
  struct Case {
    const char* config;
    const char* offered;
    const char* what;
  };
  const Case cases[] = {
      {"Ciphers aes128-cbc\n", "aes128-cbc", "encryption"},
      {"KexAlgorithms diffie-hellman-group1-sha1\n", "diffie-hellman-group1-sha1", "key exchange"},
  };
  use_profiles();
  for (const auto& c : cases) {
    PrivateSshd sshd;
    PrivateSshd::Options options;
    options.extra_config = c.config;
    ASSERT_TRUE(sshd.start(options)) << c.config;
    const auto a = connect(sshd.port(), password_);
    EXPECT_EQ(a.context.value("error", ""), "SSH error: The server at 127.0.0.1 port " +
                                                std::to_string(sshd.port()) + " offers only " +
                                                c.offered + " for " + c.what +
                                                ", which Quillmere turns off for safety.")
        << a.context.dump();
  }
}

// The staging file removed while the upload writes it (a cleaner of /tmp,
// the user in a shell): the upload fails and says so, and nothing, not even
// an empty file, takes the target's place or replaces what is there.
TEST_F(Faults, StagingFileRemovedMidUploadLeavesTheTargetAlone) {
  const std::string name = "gone-" + std::to_string(getpid()) + ".bin";
  struct Case {
    std::size_t size;
    std::size_t remove_at;
    bool target_there;
  };
  const Case cases[] = {
      {8u << 20, 2u << 20, false}, {8u << 20, 2u << 20, true}, {64u << 20, 48u << 20, true}};
  use_profiles();
  connect_ok(harness_port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size >> 20) +
                 " MiB, target there: " + std::to_string(c.target_there));
    const fs::path target = work_ / name;
    if (c.target_there) {
      write_file(target, "the old contents\n");
    } else {
      fs::remove(target);
    }
    HookedUpload r(browser_, c.remove_at, [&] {
      for (const auto& staged : staging_files("/tmp", name)) fs::remove(fs::path("/tmp") / staged);
    });
    r.field("current_path", work_.string())
        .field("answer", "json")
        .file("file", name, patterned(c.size, 3));
    const auto a = upload_view(r);
    EXPECT_NE(a.body.find("\"error\""), std::string::npos) << a.body;
    if (c.target_there) {
      EXPECT_EQ(file_text(target), "the old contents\n");
    } else {
      EXPECT_FALSE(fs::exists(target)) << fs::file_size(target) << " bytes at the target";
    }
    EXPECT_TRUE(staging_files("/tmp", name).empty());
  }
}

// The processes holding open a file of /tmp whose name starts with
// `prefix`: the server's file sessions writing it.
std::size_t writers_in_tmp(const std::string& prefix) {
  std::size_t found = 0;
  std::error_code ec;
  for (auto p = fs::directory_iterator("/proc", ec); !ec && p != fs::directory_iterator();
       p.increment(ec)) {
    std::error_code fd_ec;
    for (auto fd = fs::directory_iterator(p->path() / "fd", fd_ec);
         !fd_ec && fd != fs::directory_iterator(); fd.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && target.parent_path() == "/tmp" &&
          target.filename().string().rfind(prefix, 0) == 0) {
        ++found;
        break;
      }
    }
  }
  return found;
}

// Cut while one file session writes the file, and while several do.
TEST_F(Faults, ServerKilledMidUploadLeavesNoTarget) {
  struct Case {
    std::size_t size;
    std::size_t cut_at;
    std::size_t least_writers;  // file sessions writing the file when it is cut
  };
  const Case cases[] = {{8u << 20, 2u << 20, 1}, {64u << 20, 48u << 20, 2}};
  // Of this process alone: other tests stage their files in /tmp too.
  const std::string name = "cut-" + std::to_string(getpid()) + ".bin";
  use_profiles();
  warm_up_and_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size >> 20) + " MiB");
    PrivateSshd sshd;
    ASSERT_TRUE(sshd.start({}));
    connect_ok(sshd.port());

    const auto staged_before = staging_files("/tmp", name);
    const std::string bytes = patterned(c.size, 1);
    std::size_t writers = 0;
    HookedUpload r(browser_, c.cut_at, [&] {
      writers = writers_in_tmp(name + ".quillmere-");
      sshd.kill_all();
    });
    r.field("current_path", work_.string()).file("file", name, bytes);
    const auto started = Clock::now();
    Running running([&] { return upload_view(r); });
    ASSERT_TRUE(running.wait(REQUEST_BOUND)) << "the upload did not answer";
    const auto& a = running.answer();
    EXPECT_LT(Clock::now() - started, REQUEST_BOUND);
    EXPECT_EQ(location(a), listing_url(work_.string()));
    EXPECT_GE(writers, c.least_writers);
    EXPECT_FALSE(fs::exists(work_ / name)) << "a half upload reached its target";
    const auto left_behind = [&] {
      std::set<std::string> left;
      for (const auto& name : staging_files("/tmp", name)) {
        if (!staged_before.count(name)) left.insert(name);
      }
      return left;
    };
    // The dead server kept its half-written staging file.
    EXPECT_EQ(left_behind().size(), 1u);

    // The same session now fails at once, with each request's failure answer.
    expect_listing_failure(listing(work_.string()));
    expect_command_failure(command("echo x"));

    // The account's next login there removes it.
    ASSERT_TRUE(sshd.start({}));
    connect_ok(sshd.port());
    EXPECT_EQ(left_behind(), std::set<std::string>{}) << "the half-written staging file stays";
    for (const auto& name : left_behind()) fs::remove(fs::path("/tmp") / name);
    sshd.kill_all();
  }
  expect_serving_again();
  expect_nothing_left();
}

TEST_F(Faults, ServerKilledMidDownloadAnswersItsFailure) {
  use_profiles();
  warm_up_and_count();
  PrivateSshd sshd;
  ASSERT_TRUE(sshd.start({}));
  connect_ok(sshd.port());

  // A file still being written: the server blocks in it after the first
  // piece, so the kill lands while the download is under way.
  const fs::path fifo = work_ / "growing.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  own(fifo);
  Running running([&] { return download(fifo.string()); });
  // Wait, bounded, for the download to open the file for reading.
  int writer = -1;
  for (int i = 0; i < 600 && writer < 0; ++i) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(writer, 0) << "the download never opened the file";
  ASSERT_EQ(fcntl(writer, F_SETFL, 0), 0);
  const std::string piece = patterned(64 * 1024, 2);
  // The server may already have given up on the pipe (it cannot seek in
  // one); the write then fails, and the download has its answer either way.
  (void)!::write(writer, piece.data(), piece.size());
  std::this_thread::sleep_for(200ms);
  sshd.kill_all();
  close(writer);
  ASSERT_TRUE(running.wait(REQUEST_BOUND)) << "the download did not answer";
  expect_download_failure(running.answer());
  expect_serving_again();
  expect_nothing_left();
}

TEST_F(Faults, ServerKilledMidListingAnswersItsFailure) {
  use_profiles();
  warm_up_and_count();
  const fs::path big = work_ / "many";
  fs::create_directory(big);
  own(big);
  for (int i = 0; i < 30000; ++i) std::ofstream(big / ("entry-" + std::to_string(i)));
  PrivateSshd sshd;
  ASSERT_TRUE(sshd.start({}));
  connect_ok(sshd.port());

  {
    Watch opened(big, IN_OPEN);
    Running running([&] { return listing(big.string()); });
    ASSERT_TRUE(opened.wait(60s)) << "the listing never opened the folder";
    sshd.kill_all();
    ASSERT_TRUE(running.wait(REQUEST_BOUND)) << "the listing did not answer";
    expect_listing_failure(running.answer());
  }
  expect_serving_again();
  expect_nothing_left();
}

TEST_F(Faults, ServerKilledMidCommandAnswersItsFailure) {
  use_profiles();
  warm_up_and_count();
  PrivateSshd sshd;
  ASSERT_TRUE(sshd.start({}));
  connect_ok(sshd.port());

  // A plain command and one that goes through sudo.
  for (const std::string line : {"sleep 600", "sleep 600; echo chmod"}) {
    Running running([&] { return command(line); });
    for (int i = 0; i < 600 && sshd.find("sleep").empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(sshd.find("sleep").empty()) << "the command never started: " << line;
    sshd.kill_all();
    ASSERT_TRUE(running.wait(REQUEST_BOUND)) << "the command did not answer: " << line;
    expect_command_failure(running.answer());
    ASSERT_TRUE(sshd.start({}));  // same port and host key
    connect_ok(sshd.port());
  }
  EXPECT_EQ(nlohmann::json::parse(command("echo back").body)["output"], "back");
  sshd.kill_all();
  expect_serving_again();
  expect_nothing_left();
}

TEST_F(Faults, DisconnectAndReconnectWhileTenRequestsRun) {
  use_profiles();
  warm_up_and_count();
  const fs::path big = work_ / "many";
  fs::create_directory(big);
  own(big);
  for (int i = 0; i < 5000; ++i) std::ofstream(big / ("entry-" + std::to_string(i)));
  const std::string file_bytes = patterned(MAX_FILE_SIZE, 3);
  const fs::path file = make_file("file.bin", file_bytes);
  const std::string upload_bytes = patterned(3 * 1024 * 1024, 4);
  connect_ok(harness_port_);
  const auto first_key = browser_.session_key;

  struct Slot {
    std::set<std::string> keys;
    FakeBrowser browser;
    std::unique_ptr<Running> running;
  };
  std::vector<Slot> slots(10);
  for (auto& s : slots) s.browser = clone(s.keys);
  for (int i = 0; i < 10; ++i) {
    FakeBrowser* b = &slots[i].browser;
    std::function<web::Answer()> work;
    switch (i % 5) {
      case 0:
        work = [=, this] { return listing(big.string(), b); };
        break;
      case 1:
        work = [=, this] { return command("sleep 2; echo slow", b); };
        break;
      case 2:
        work = [=, this] { return download(file.string(), b); };
        break;
      case 3:
        work = [=, this] {
          return upload(work_.string(), "up-" + std::to_string(i), upload_bytes, b);
        };
        break;
      default:
        work = [=, this] { return command("sleep 1; echo chmod", b); };
        break;
    }
    slots[i].running = std::make_unique<Running>(std::move(work));
  }
  std::this_thread::sleep_for(300ms);
  disconnect();
  EXPECT_FALSE(browser_.session_key);
  connect_ok(harness_port_);
  EXPECT_NE(browser_.session_key, first_key);

  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(slots[i].running->wait(REQUEST_BOUND)) << "request " << i << " did not answer";
    const auto& a = slots[i].running->answer();
    switch (i % 5) {
      case 0:
        EXPECT_EQ(a.status, 200);
        if (a.context.contains("error")) {
          expect_listing_failure(a);
        } else {
          EXPECT_EQ(listed_entries(a.context).size(), 5000u);
        }
        break;
      case 2:
        if (a.status == 200) {
          EXPECT_TRUE(same_bytes(a.body, file_bytes));
        } else {
          expect_download_failure(a);
        }
        break;
      case 3: {
        EXPECT_EQ(location(a), listing_url(work_.string()));
        const fs::path target = work_ / ("up-" + std::to_string(i));
        if (fs::exists(target)) {
          EXPECT_TRUE(same_bytes(file_text(target), upload_bytes)) << "a half upload";
        }
        break;
      }
      default: {
        EXPECT_EQ(a.status, 200);
        const auto output = nlohmann::json::parse(a.body)["output"].get<std::string>();
        if (output.rfind("Error: ", 0) != 0) {
          EXPECT_EQ(output, i % 5 == 1 ? "slow" : "chmod");
        }
      }
    }
  }
  slots.clear();
  // The old session is gone; the new one works.
  EXPECT_EQ(ACTIVE_CONNECTIONS.find(*first_key), nullptr);
  EXPECT_EQ(listed_entries(listing(big.string()).context).size(), 5000u);
  EXPECT_TRUE(same_bytes(download(file.string()).body, file_bytes));
  expect_nothing_left();
}

// Full while one file session writes the file, and while several do: the
// space must come free with every session's handle.
TEST_F(Faults, FullRemoteTmpFailsTheUploadAndFreesTheSpace) {
  struct Case {
    const char* tmp_size;
    std::size_t upload;
  };
  const Case cases[] = {{"1m", 3u << 20}, {"24m", 40u << 20}};
  use_profiles();
  warm_up_and_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmp_size);
    PrivateSshd sshd;
    ASSERT_NO_FATAL_FAILURE(connect_with_small_tmp(sshd, c.tmp_size));
    const fs::path remote_tmp = sshd.seen("/tmp");

    const std::string too_big = patterned(c.upload, 5);
    EXPECT_EQ(location(upload(work_.string(), "big.bin", too_big)), listing_url(work_.string()));
    EXPECT_FALSE(fs::exists(work_ / "big.bin")) << "a half upload reached its target";
    EXPECT_TRUE(staging_files(remote_tmp, "big.bin").empty()) << "the staging file was left behind";
    // Every handle on it was closed before the failure was answered: the
    // space is free now, not once the server's processes get round to it.
    const auto space = fs::space(remote_tmp);
    EXPECT_EQ(space.capacity - space.free, 0u) << "bytes still held in the remote /tmp";

    // The space is free again: a file that fits arrives whole, twice.
    const std::string fits = patterned(600 * 1024, 6);
    for (const char* name : {"fits-1.bin", "fits-2.bin"}) {
      EXPECT_EQ(location(upload(work_.string(), name, fits)), listing_url(work_.string()));
      EXPECT_TRUE(same_bytes(file_text(work_ / name), fits))
          << name << ": " << listing(work_.string()).context.dump();
      fs::remove(work_ / name);
    }
    EXPECT_TRUE(staging_files(remote_tmp, "fits-1.bin").empty());
    EXPECT_EQ(listing(work_.string()).context.count("error"), 0u);
    sshd.kill_all();
  }
  expect_serving_again();
  expect_nothing_left();
}

// The sudo copy of a root-only file meets a full remote /tmp: the download
// fails with the reason instead of handing out the part that fit, and the
// copy is removed, so a file that fits downloads whole afterwards.
TEST_F(Faults, FullRemoteTmpFailsTheSudoDownloadAndFreesTheSpace) {
  use_profiles();
  warm_up_and_count();
  PrivateSshd sshd;
  ASSERT_NO_FATAL_FAILURE(connect_with_small_tmp(sshd));
  const fs::path remote_tmp = sshd.seen("/tmp");
  const fs::path dir = work_ / "root-dir";
  fs::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  // Within the download's limit, past the 1 MiB /tmp.
  write_file(dir / "big.bin", patterned(1536 * 1024, 7));
  const std::string fits = patterned(600 * 1024, 8);
  write_file(dir / "fits.bin", fits);

  auto a = download((dir / "big.bin").string());
  expect_download_failure(a);
  EXPECT_NE(a.body.find("No space left on device"), std::string::npos) << a.body.substr(0, 300);
  EXPECT_TRUE(staging_files(remote_tmp, "big.bin").empty()) << "the copy was left behind";
  a = download((dir / "fits.bin").string());
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_TRUE(same_bytes(a.body, fits));
  EXPECT_TRUE(staging_files(remote_tmp, "fits.bin").empty());
  sshd.kill_all();
  expect_serving_again();
  expect_nothing_left();
}

// Each file session is an sftp-server process of its own, started through the
// user's shell, so its umask may differ from the last one's on the same
// connection (a ~/.bashrc edited meanwhile does that). Here every second
// sftp-server the server starts has umask 077, the others 022: an upload
// gets the mode its own session gives a new file, never one kept from an
// earlier session.
TEST_F(Faults, EachUploadGetsTheNewFileModeOfItsOwnFileSession) {
  use_profiles();
  PrivateSshd sshd;
  const fs::path count = sshd.dir() / "sftp-starts";
  const fs::path script = sshd.dir() / "sftp-alternating-umask";
  write_file(count, "0");
  fs::permissions(count, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                            fs::perms::others_exec));
  // flock: the spare session's server may start while a request's does.
  write_file(script, "#!/bin/sh\nn=$(flock " + count.string() +
                         " sh -c 'n=$(cat \"$0\"); echo $((n + 1)) > \"$0\"; echo $n' " +
                         count.string() +
                         ")\nif [ $((n % 2)) -eq 0 ]; then umask 022; else umask 077; fi\nexec "
                         "/usr/lib/openssh/sftp-server\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  PrivateSshd::Options options;
  options.subsystem = script.string();
  ASSERT_TRUE(sshd.start(options));
  connect_ok(sshd.port());

  std::set<mode_t> modes;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "mode-" + std::to_string(i);
    EXPECT_EQ(location(upload(work_.string(), name, "x")), listing_url(work_.string()));
    struct stat st {};
    ASSERT_EQ(stat((work_ / name).c_str(), &st), 0) << name;
    const mode_t mode = st.st_mode & 07777;
    EXPECT_TRUE(mode == 0644 || mode == 0600) << name << ": " << std::oct << mode;
    modes.insert(mode);
  }
  EXPECT_EQ(modes, (std::set<mode_t>{0600, 0644})) << "one mode served sessions of both umasks";
}

// A dbus-daemon that activates nothing, and a gnome-keyring of its own on it.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    dir_ = fs::temp_directory_path() / ("qm-keyring-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }
  ~PrivateKeyring() {
    end_child(keyring_);
    end_child(bus_);
    fs::remove_all(dir_);
  }

  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
  pid_t keyring_pid() const { return keyring_; }

  bool start() {
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    bus_ = spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork"});
    for (int i = 0; i < 200 && !fs::exists(dir_ / "bus"); ++i) std::this_thread::sleep_for(25ms);
    if (!fs::exists(dir_ / "bus")) return false;
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     {{"DBUS_SESSION_BUS_ADDRESS", address()},
                      {"XDG_DATA_HOME", (dir_ / "data").string()},
                      {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                      {"HOME", dir_.string()}},
                     "throwaway-keyring-password");
    for (int i = 0; i < 200; ++i) {
      if (run({"dbus-send", "--bus=" + address(), "--print-reply", "--dest=org.freedesktop.DBus",
               "/", "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.secrets"}) == 0) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void stop_keyring() { end_child(keyring_); }

 private:
  fs::path dir_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

TEST_F(Faults, SecretServiceStoppedWhileSavingAProfile) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.start()) << "no private Secret Service came up";
  // Before anything in this process opens the session bus.
  ASSERT_TRUE(
      test_support::set_env_before_threads("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str()))
      << "threads run already";
  use_profiles(make_secret_service_store(std::chrono::seconds(5)));
  // A first profile saved while all is well (also opens the bus once).
  {
    const auto a = connect(harness_port_, password_, "first");
    ASSERT_EQ(a.status, 302) << a.context.dump();
  }
  disconnect();
  warm_up_and_count();
  const std::string before = file_text(profiles_file());
  ASSERT_NE(before.find("\"first\""), std::string::npos);

  const auto expect_refused = [&](const web::Answer& a) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.page, "explorer/connect.html");
    const std::string error = a.context.value("error", "");
    EXPECT_NE(error.find("Secret Service"), std::string::npos) << error;
    EXPECT_FALSE(browser_.session_key) << "no session for a failed save";
    EXPECT_EQ(file_text(profiles_file()), before) << "the profile file changed";
    EXPECT_EQ(std::distance(fs::directory_iterator(profiles_file().parent_path()),
                            fs::directory_iterator{}),
              1)
        << "a temporary file was left beside the profile file";
  };

  // The service hangs, then dies while the save waits for it.
  ASSERT_EQ(kill(keyring.keyring_pid(), SIGSTOP), 0);
  {
    Running running([&] { return connect(harness_port_, password_, "second"); });
    std::this_thread::sleep_for(1s);
    keyring.stop_keyring();
    ASSERT_TRUE(running.wait(60s)) << "the save did not answer";
    expect_refused(running.answer());
  }
  // Gone altogether: refused at once.
  expect_refused(connect(harness_port_, password_, "third"));

  // The page and connecting without a profile still work.
  {
    FakeRequest r(browser_, "GET");
    const auto page = connect_view(r, *profiles_);
    EXPECT_EQ(page.status, 200);
    std::vector<std::string> names;
    for (const auto& row : page.context["profiles"]) names.push_back(row.value("name", ""));
    EXPECT_EQ(names, std::vector<std::string>{"first"});
  }
  connect_ok(harness_port_);
  EXPECT_EQ(listing(work_.string()).context.count("error"), 0u);
  expect_nothing_left();
}

TEST_F(Faults, ReadOnlyProfileFolderRefusesTheSaveAndKeepsTheFile) {
  // A read-only bind mount (root passes permission bits), in a mount
  // namespace of this process alone; unshare needs a single thread.
  if (count_entries("/proc/self/task") != 1) {
    GTEST_SKIP() << "needs a process of its own with one thread (ctest runs each test alone)";
  }
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << base::errno_text(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << base::errno_text(errno);
  use_profiles();
  {
    const auto a = connect(harness_port_, password_, "first");
    ASSERT_EQ(a.status, 302) << a.context.dump();
  }
  disconnect();
  warm_up_and_count();
  const fs::path folder = profiles_file().parent_path();
  const std::string before = file_text(profiles_file());
  ASSERT_EQ(mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << base::errno_text(errno);

  {
    const auto a = connect(harness_port_, password_, "second");
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.context.value("error", "").empty()) << a.context.dump();
    EXPECT_FALSE(browser_.session_key);
  }
  {
    FakeRequest r(browser_, "POST");
    r.field("action", "delete_profile").field("profile_name", "first");
    const auto a = connect_view(r, *profiles_);
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find(profiles_file().string()), std::string::npos) << a.body;
  }
  EXPECT_EQ(file_text(profiles_file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
  {
    FakeRequest r(browser_, "POST");
    r.field("action", "load_profile").field("profile_name", "first");
    EXPECT_EQ(connect_view(r, *profiles_).status, 302) << "a saved profile still connects";
  }
  EXPECT_EQ(listing(work_.string()).context.count("error"), 0u);
  EXPECT_EQ(umount(folder.c_str()), 0);
  expect_nothing_left();
}

// A veth pair into a network namespace of the test's own, with an sshd
// inside; nftables in that namespace drops every packet while cut.
class CutLink {
 public:
  CutLink() {
    const std::string id = std::to_string(getpid() % 100000);
    ns_ = "qmf" + id;
    host_if_ = "qmfh" + id;
    ns_if_ = "qmfn" + id;
    const int net = getpid() % 200 + 20;
    host_addr_ = "10.213." + std::to_string(net) + ".1";
    ns_addr_ = "10.213." + std::to_string(net) + ".2";
  }
  ~CutLink() {
    run({"ip", "link", "del", host_if_});
    run({"ip", "netns", "del", ns_});
  }
  bool make() {
    return run({"ip", "netns", "add", ns_}) == 0 &&
           run({"ip", "link", "add", host_if_, "type", "veth", "peer", "name", ns_if_}) == 0 &&
           run({"ip", "link", "set", ns_if_, "netns", ns_}) == 0 &&
           run({"ip", "addr", "add", host_addr_ + "/30", "dev", host_if_}) == 0 &&
           run({"ip", "link", "set", host_if_, "up"}) == 0 &&
           in_ns({"ip", "addr", "add", ns_addr_ + "/30", "dev", ns_if_}) == 0 &&
           in_ns({"ip", "link", "set", ns_if_, "up"}) == 0 &&
           in_ns({"ip", "link", "set", "lo", "up"}) == 0;
  }
  bool cut() {
    return in_ns({"nft", "add", "table", "inet", "qmcut"}) == 0 &&
           in_ns({"nft",
                  "add chain inet qmcut in { type filter hook input priority 0; policy drop; }"}) ==
               0 &&
           in_ns(
               {"nft",
                "add chain inet qmcut out { type filter hook output priority 0; policy drop; }"}) ==
               0;
  }
  bool mend() { return in_ns({"nft", "delete", "table", "inet", "qmcut"}) == 0; }

  const std::string& ns() const { return ns_; }
  const std::string& address() const { return ns_addr_; }

 private:
  int in_ns(std::vector<std::string> words) {
    words.insert(words.begin(), {"ip", "netns", "exec", ns_});
    return run(words);
  }
  std::string ns_, host_if_, ns_if_, host_addr_, ns_addr_;
};

// Slow (the link is cut for 30 s): runs in `make soak`, where QM_SOAK is set.
TEST_F(Faults, NetworkLinkDroppedForThirtySecondsDuringWork) {
  if (env("QM_SOAK").empty()) GTEST_SKIP() << "slow: runs in make soak (set QM_SOAK=1)";
  use_profiles();
  warm_up_and_count();
  CutLink link;
  ASSERT_TRUE(link.make()) << "cannot make the network namespace and veth pair";
  PrivateSshd sshd;
  PrivateSshd::Options inside;
  inside.netns = link.ns();
  inside.address = link.address();
  ASSERT_TRUE(sshd.start(inside));
  connect_ok(sshd.port(), link.address());
  const std::string file_bytes = patterned(MAX_FILE_SIZE, 7);
  const fs::path file = make_file("file.bin", file_bytes);
  const std::string upload_bytes = patterned(4 * 1024 * 1024, 8);
  ASSERT_TRUE(same_bytes(download(file.string()).body, file_bytes));

  ASSERT_TRUE(link.cut());
  const auto cut_at = Clock::now();
  std::vector<std::set<std::string>> keys(4);
  std::vector<FakeBrowser> browsers;
  for (auto& k : keys) browsers.push_back(clone(k));
  std::vector<std::unique_ptr<Running>> work;
  work.push_back(std::make_unique<Running>([&] { return listing(work_.string(), &browsers[0]); }));
  work.push_back(std::make_unique<Running>([&] { return download(file.string(), &browsers[1]); }));
  work.push_back(std::make_unique<Running>([&] { return command("echo through", &browsers[2]); }));
  work.push_back(std::make_unique<Running>(
      [&] { return upload(work_.string(), "up.bin", upload_bytes, &browsers[3]); }));
  std::this_thread::sleep_until(cut_at + 30s);
  ASSERT_TRUE(link.mend());

  for (std::size_t i = 0; i < work.size(); ++i) {
    ASSERT_TRUE(work[i]->wait(REQUEST_BOUND)) << "request " << i << " did not answer";
  }
  const auto& listed = work[0]->answer();
  if (listed.context.contains("error")) {
    expect_listing_failure(listed);
  } else {
    EXPECT_TRUE(listed.context.contains("listing_data"));
  }
  const auto& got = work[1]->answer();
  if (got.status == 200) {
    EXPECT_TRUE(same_bytes(got.body, file_bytes));
  } else {
    expect_download_failure(got);
  }
  const auto output = nlohmann::json::parse(work[2]->answer().body)["output"].get<std::string>();
  if (output.rfind("Error: ", 0) != 0) {
    EXPECT_EQ(output, "through");
  }
  EXPECT_EQ(location(work[3]->answer()), listing_url(work_.string()));
  if (fs::exists(work_ / "up.bin")) {
    EXPECT_TRUE(same_bytes(file_text(work_ / "up.bin"), upload_bytes));
  }
  std::cout << "[ figures  ] after the 30 s cut: listing "
            << (listed.context.contains("error") ? "failed" : "ok") << ", download "
            << (got.status == 200 ? "ok" : "failed") << ", command '" << output << "', upload "
            << (fs::exists(work_ / "up.bin") ? "placed" : "absent") << "\n";
  work.clear();

  // The same connection works once the link is back.
  EXPECT_TRUE(same_bytes(download(file.string()).body, file_bytes));
  EXPECT_EQ(nlohmann::json::parse(command("echo mended").body)["output"], "mended");
  sshd.kill_all();
  expect_serving_again();
  expect_nothing_left();
}

}  // namespace
}  // namespace quillmere::explorer
