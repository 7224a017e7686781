// The readiness probe: how many attempts and pauses it makes, and what one
// real libcurl attempt counts as success, against a small local listener.

#include "app/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::app {
namespace {

using std::chrono::milliseconds;

// Counts attempts; succeeds on attempt `succeed_on` (0: never).
struct ProbeRun {
  int succeed_on = 0;
  int attempts = 0;
  std::vector<milliseconds> pauses;
  int attempts_before_each_pause_sum = 0;

  ProbeOutcome run() {
    return probe_until_answered([this] { return ++attempts == succeed_on; },
                                [this](milliseconds pause) {
                                  pauses.push_back(pause);
                                  attempts_before_each_pause_sum += attempts;
                                });
  }
};

TEST(Probe, CountsAttemptsAndPauses) {
  struct Case {
    int succeed_on;
    bool answered;
    int attempts;
    size_t pauses;
  };
  const Case cases[] = {
      {1, true, 1, 0},     // first attempt answers: no pause at all
      {5, true, 5, 4},     // fifth attempt: exactly four pauses before it
      {30, true, 30, 29},  // the last attempt still counts
      {0, false, 30, 30},  // never: thirty attempts, the pause after the last too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("succeed_on=" + std::to_string(c.succeed_on));
    ProbeRun run;
    run.succeed_on = c.succeed_on;
    const ProbeOutcome outcome = run.run();
    EXPECT_EQ(outcome.answered, c.answered);
    EXPECT_EQ(outcome.attempts, c.attempts);
    EXPECT_EQ(run.attempts, c.attempts);
    ASSERT_EQ(run.pauses.size(), c.pauses);
    for (milliseconds pause : run.pauses) EXPECT_EQ(pause, milliseconds(500));
    // Each pause follows its own failed attempt: pause k comes after attempt k.
    const int n = static_cast<int>(c.pauses);
    EXPECT_EQ(run.attempts_before_each_pause_sum, n * (n + 1) / 2);
  }
}

// A loopback HTTP listener on a free port. Answers by path:
//   /ok 200, /empty 204 without body, /missing 404, /broken 500,
//   /to-ok 302 to /ok, /to-broken 302 to /broken, /cut a header cut off,
//   /broken-three-times 500 to the first three requests, then 200.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      ++requests_;
      const std::string path = head.substr(4, head.find(' ', 4) - 4);
      const std::string answer = answer_for(path);
      (void)!write(client, answer.data(), answer.size());
      close(client);
    }
  }

  std::string answer_for(const std::string& path) const {
    const std::string body = "<html>a page body the probe never reads</html>";
    auto full = [&](const std::string& status, const std::string& extra) {
      return "HTTP/1.1 " + status + "\r\nConnection: close\r\n" + extra +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    if (path == "/ok") return full("200 OK", "");
    if (path == "/empty") return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    if (path == "/missing") return full("404 Not Found", "");
    if (path == "/broken") return full("500 Internal Server Error", "");
    if (path == "/broken-three-times")
      return full(requests_ <= 3 ? "500 Internal Server Error" : "200 OK", "");
    if (path == "/to-ok") return full("302 Found", "Location: " + url("/ok") + "\r\n");
    if (path == "/to-broken") return full("302 Found", "Location: /broken\r\n");
    if (path == "/cut") return "HTTP/1.1 200 OK\r\nContent-Le";
    return full("404 Not Found", "");
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(GetSucceeds, OnlyAFinalSuccessStatusCounts) {
  Listener listener;
  const std::map<std::string, bool> cases = {
      {"/ok", true},      {"/empty", true},      {"/to-ok", true}, {"/missing", false},
      {"/broken", false}, {"/to-broken", false}, {"/cut", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(get_succeeds(listener.url(path)), expected) << path;
  }
}

TEST(GetSucceeds, NothingListeningIsAFailure) {
  int port = 0;
  {
    // Take a free port and let it go again: nobody listens there now.
    Listener gone;
    port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  EXPECT_FALSE(get_succeeds("http://127.0.0.1:" + std::to_string(port) + "/"));
}

// The start's probe against a server that answers each of its requests:
// every attempt is one request, made before its own pause, until the first
// success or the last attempt.
TEST(Probe, AsksTheServerOncePerAttemptUntilItAnswers) {
  struct Case {
    const char* path;
    bool answered;
    int attempts;
  };
  const Case cases[] = {
      {"/broken", false, 30},            // 500 every time
      {"/broken-three-times", true, 4},  // 500, 500, 500, then 200
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Listener listener;
    std::vector<int> requests_at_pause;
    const ProbeOutcome outcome = probe_server(listener.url(c.path), [&](milliseconds) {
      requests_at_pause.push_back(listener.requests());
    });
    EXPECT_EQ(outcome.answered, c.answered);
    EXPECT_EQ(outcome.attempts, c.attempts);
    EXPECT_EQ(listener.requests(), c.attempts);
    // Pause k comes after request k; a success is not followed by one.
    std::vector<int> expected;
    for (int k = 1; k <= (c.answered ? c.attempts - 1 : c.attempts); ++k) expected.push_back(k);
    EXPECT_EQ(requests_at_pause, expected);
  }
}

}  // namespace
}  // namespace quillmere::app
