#pragma once
// What the C++ tests take from the system by hand, in forms safe beside the
// threads of the code under test: the environment and changes to it, whole
// local files, a free loopback port, accounts by name, and programs run in
// a forked child. Any test
// thread, but see set_env_before_threads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quillmere::test_support {

// The environment variable `name`, or "" when it is unset.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What the shell command `command` printed on its standard output.
inline std::string command_output(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

// Whether a login failed because the server dropped the connection before
// its handshake, closed or reset: the test servers keep OpenSSH's
// MaxStartups 10:30:100, which drops some of the many logins the suites make
// at once.
inline bool dropped_before_handshake(const std::string& error) {
  return error.find("SSH handshake") != std::string::npos &&
         (error.find("Socket error: disconnected") != std::string::npos ||
          error.find("Connection reset by peer") != std::string::npos);
}

// `attempt()` again while `dropped(its answer)` says the server dropped it
// before its handshake, at most five tries; any other answer is the
// attempt's.
template <class Attempt, class Dropped>
auto retrying_while_dropped(Attempt attempt, Dropped dropped) {
  for (int tries = 1;; ++tries) {
    auto answer = attempt();
    if (tries == 5 || !dropped(answer)) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * tries));
  }
}

// `attempt()`, a login giving a Result, again while the server drops it
// before its handshake.
template <class Attempt>
auto retrying_dropped_logins(Attempt attempt) {
  return retrying_while_dropped(
      attempt, [](const auto& r) { return !r.ok() && dropped_before_handshake(r.error().text); });
}

// The whole of a local file ("" when it cannot be read).
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback TCP port that no socket holds now (0 when none could be
// found); another program may take it before the caller binds it.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// How long `read()` takes beside the FIFO `fifo`, whose only writer comes
// after four seconds: a read that waits for a writer takes that long.
template <class Read>
std::chrono::steady_clock::duration time_beside_fifo(const std::string& fifo, Read read) {
  std::atomic<bool> answered{false};
  std::thread releaser([&] {
    for (int i = 0; i < 40 && !answered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!answered) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  });
  const auto start = std::chrono::steady_clock::now();
  read();
  const auto took = std::chrono::steady_clock::now() - start;
  answered = true;
  releaser.join();
  return took;
}

// One account of the system's user database.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The account called `name`, or nothing when there is none (getpwnam_r:
// getpwnam's entry is shared by every thread of the process).
inline std::optional<Account> find_account(const std::string& name) {
  // The buffer grows while the entry does not fit, up to MAX_ENTRY_BYTES.
  constexpr std::size_t MAX_ENTRY_BYTES = 1 << 20;
  for (std::size_t size = 1024; size <= MAX_ENTRY_BYTES; size *= 4) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) continue;
    if (error != 0 || found == nullptr) return std::nullopt;
    return Account{found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
  }
  return std::nullopt;
}

// How many threads this process runs now.
inline int thread_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The threads that ran when the test program's own initialisation did:
// those libraries start as they load, before main (one of JavaScriptCore's
// in the app tests); neither the tests nor the code under test started
// them. 1 in most test programs.
inline const int THREADS_AT_LOAD = thread_count();

// Threads a sanitizer's runtime adds on its own: TSan starts its background
// thread beside the first thread the program starts. They read no
// environment.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QM_TEST_TSAN)
inline constexpr int RUNTIME_THREADS = 1;
#else
inline constexpr int RUNTIME_THREADS = 0;
#endif

// Sets environment variable `name` to `value` (unsets it when `value` is
// null) and gives true; gives false, and changes nothing, when a thread
// started since the program loaded still runs: setenv and unsetenv race
// with any other thread's getenv. CTest runs each test in a process of its
// own, so a test's SetUp, or its start, comes before any such thread.
[[nodiscard]] inline bool set_env_before_threads(const char* name, const char* value) {
  // A thread just joined can stay listed for a moment.
  constexpr int TRIES = 100;
  int tries = 0;
  // With no thread of ours left, TSan's own may still run (or not yet).
  while (thread_count() > std::max(THREADS_AT_LOAD, 1 + RUNTIME_THREADS)) {
    if (++tries == TRIES) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread of ours or of the code under test runs
  return (value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name)) == 0;
}

// A program to run in a forked child: its words and its environment (this
// process's, with `unset` removed and `set` added), built before the fork,
// since until it execs the child of a threaded process may make only
// async-signal-safe calls (no allocation, no setenv).
class ChildProgram {
 public:
  explicit ChildProgram(std::vector<std::string> words, const std::vector<std::string>& unset = {},
                        const std::vector<std::pair<std::string, std::string>>& set = {})
      : words_(std::move(words)) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool kept = true;
      for (const std::string& u : unset) kept = kept && u != name;
      for (const auto& s : set) kept = kept && s.first != name;
      if (kept) environment_.push_back(entry);
    }
    for (const auto& [name, value] : set) environment_.push_back(name + "=" + value);
    for (std::string& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    for (std::string& e : environment_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // In the forked child: becomes the program (found on PATH like execvp),
  // or ends the child with status 127.
  [[noreturn]] void exec() const noexcept {
    if (!words_.empty()) ::execvpe(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace quillmere::test_support
