// Upload benchmark: one file sent through FileSession, timed; the script
// bench/ssh_upload_bench.sh times OpenSSH's `sftp put` of the same file to
// the same server and prints the ratio.
//
//   ssh_upload_bench LOCAL_FILE REMOTE_PATH   (server from QM_SSH_* variables)
// Prints the wall-clock seconds of login and upload on standard output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ssh/connection.hpp"

using namespace quillmere::ssh;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LOCAL_FILE REMOTE_PATH\n", argv[0]);
    return 2;
  }
  const char* port = std::getenv("QM_SSH_PORT");
  const char* user = std::getenv("QM_PLAIN_USER");
  const char* password = std::getenv("QM_PLAIN_PASSWORD");
  if (!port || !user || !password) {
    std::fprintf(stderr, "run under tests/support/with-servers\n");
    return 2;
  }
  // Login included, as it is in the timed `sftp` run.
  auto start = Clock::now();
  auto c = open_connection("127.0.0.1", std::atoi(port), user, password, std::chrono::seconds(10));
  if (!c.ok()) {
    std::fprintf(stderr, "connect: %s\n", c.error().text.c_str());
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // Pieces of the size an HTTP reader hands over.
  std::vector<char> piece(256 * 1024);
  auto fs = c.value()->open_file_session();
  if (!fs.ok()) {
    std::fprintf(stderr, "file session: %s\n", fs.error().text.c_str());
    return 1;
  }
  auto f = fs.value()->open_for_write(argv[2]);
  if (!f.ok()) {
    std::fprintf(stderr, "open: %s\n", f.error().text.c_str());
    return 1;
  }
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (auto w = f.value()->write(std::string_view(piece.data(), n)); !w.ok()) {
      std::fprintf(stderr, "write: %s\n", w.error().text.c_str());
      return 1;
    }
  }
  if (auto r = f.value()->close(); !r.ok()) {
    std::fprintf(stderr, "close: %s\n", r.error().text.c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fs.value()->close();
  c.value()->close();
  std::printf("%.3f\n", secs);
  return 0;
}
