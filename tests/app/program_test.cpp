// The built program (build/quillmere) refusing to start: without a display,
// and with port 8765 already taken. Each time one clear line on stderr and a
// non-zero exit status, and no window.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The test executable sits in <build>/tests, the program at <build>/quillmere.
std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "quillmere";
}

struct Finished {
  bool in_time = false;
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string stderr_text;
};

// Runs the program with `unset` removed from the environment. A program
// that does not end within the bound is killed and reported as not in time.
Finished run_program(const std::vector<std::string>& unset) {
  Finished result;
  int err[2];
  if (pipe(err) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& name : unset) unsetenv(name.c_str());
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    const std::string path = program_path().string();
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd watch{err[0], POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) {
      result.in_time = true;  // stderr closed: the program has ended
      break;
    }
    result.stderr_text.append(buffer, static_cast<size_t>(n));
  }
  close(err[0]);
  if (!result.in_time) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

void expect_one_clear_line(const Finished& run, const std::string& must_mention) {
  ASSERT_TRUE(run.in_time) << "the program did not end; stderr so far: " << run.stderr_text;
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, -1) << "the program crashed instead of exiting";
  ASSERT_FALSE(run.stderr_text.empty());
  EXPECT_EQ(run.stderr_text.back(), '\n') << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find('\n'), run.stderr_text.size() - 1) << "more than one line:\n" << run.stderr_text;
  EXPECT_NE(run.stderr_text.find(must_mention), std::string::npos) << run.stderr_text;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(program_path()))
        << program_path() << " is missing: build the quillmere target first";
  }
};

TEST_F(Program, WithoutADisplaySaysSoAndFails) {
  const Finished run = run_program({"DISPLAY", "WAYLAND_DISPLAY"});
  expect_one_clear_line(run, "no display");
}

TEST_F(Program, WithPortTakenSaysSoAndFails) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    GTEST_SKIP() << "DISPLAY is not set: the program would stop at the missing display before the port";
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8765);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int why = errno;
    close(fd);
    if (why == EADDRINUSE) GTEST_SKIP() << "127.0.0.1:8765 is in use by something else right now";
    FAIL() << "cannot bind 127.0.0.1:8765: " << why;
  }
  ASSERT_EQ(listen(fd, 16), 0);

  const Finished run = run_program({});
  expect_one_clear_line(run, "8765");
  // The program never talked to the server that holds the port.
  EXPECT_LT(accept(fd, nullptr, nullptr), 0) << "the program sent a request to someone else's server";
  close(fd);
}

}  // namespace
