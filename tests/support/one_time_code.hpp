#pragma once
// The next one-time code the harness's OTP server (QM_OTP_PORT) takes: HOTP
// of QM_OTP_SECRET at the counter after the one QM_OTP_USERS records, by
// oathtool. Any test thread; empty when it cannot be had. The counter is
// one for all tests: OneTimeCodeTurn keeps tests of other processes from
// taking the same code while one is on its way.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere::test_support {

inline std::string next_one_time_code() {
  const char* users = std::getenv("QM_OTP_USERS");
  const char* secret = std::getenv("QM_OTP_SECRET");
  if (!users || !secret) return {};
  std::ifstream in(users);
  std::vector<std::string> f;
  for (std::string word; in >> word;) f.push_back(word);
  // "HOTP user - secret [counter otp time]": the counter of the last code used.
  const long counter = f.size() >= 5 ? std::stol(f[4]) + 1 : 0;
  const std::string command = "oathtool --hotp -c " + std::to_string(counter) + " " + secret;
  std::string code;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char line[64];
    if (std::fgets(line, sizeof line, out)) code = line;
    ::pclose(out);
  }
  while (!code.empty() && code.back() == '\n') code.pop_back();
  return code;
}

// While it lives, this process alone takes one-time codes (a lock file
// beside QM_OTP_USERS, which every test process of one harness run shares;
// not "users.lock", which the server's own PAM module takes): hold it from
// taking a code until the server has used it.
class OneTimeCodeTurn {
 public:
  OneTimeCodeTurn() {
    if (const char* users = std::getenv("QM_OTP_USERS")) {
      fd_ = ::open((std::string(users) + ".turn").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
  }
  ~OneTimeCodeTurn() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with it
  }
  OneTimeCodeTurn(const OneTimeCodeTurn&) = delete;
  OneTimeCodeTurn& operator=(const OneTimeCodeTurn&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quillmere::test_support
