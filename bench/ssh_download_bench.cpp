// Download benchmark of the SSH layer alone: N times a new FileSession, a
// stat and a whole-file read of one remote file on one connection (what one
// download request does), timed after login.
//
//   ssh_download_bench REMOTE_PATH [N]   (server from QM_SSH_* variables)
// Prints the mean milliseconds per download on standard output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ssh/connection.hpp"

using namespace quillmere::ssh;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s REMOTE_PATH [N]\n", argv[0]);
    return 2;
  }
  const int n = argc > 2 ? std::atoi(argv[2]) : 50;
  const char* port = std::getenv("QM_SSH_PORT");
  const char* user = std::getenv("QM_PLAIN_USER");
  const char* password = std::getenv("QM_PLAIN_PASSWORD");
  if (!port || !user || !password) {
    std::fprintf(stderr, "run under tests/support/with-servers\n");
    return 2;
  }
  auto c = open_connection("127.0.0.1", std::atoi(port), user, password, std::chrono::seconds(10));
  if (!c.ok()) {
    std::fprintf(stderr, "connect: %s\n", c.error().text.c_str());
    return 1;
  }
  std::size_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto fs = c.value()->open_file_session();
    if (!fs.ok()) {
      std::fprintf(stderr, "file session: %s\n", fs.error().text.c_str());
      return 1;
    }
    auto st = fs.value()->stat(argv[1]);
    auto data = st.ok() ? fs.value()->read_file(argv[1], UINT64_MAX)
                        : quillmere::base::Result<std::string>(st.error());
    if (!data.ok()) {
      std::fprintf(stderr, "read: %s\n", data.error().text.c_str());
      return 1;
    }
    bytes += data.value().size();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  c.value()->close();
  std::printf("%.2f ms per download of %zu bytes\n", secs * 1000 / n, bytes / n);
  return 0;
}
