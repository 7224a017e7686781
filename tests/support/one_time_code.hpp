#pragma once
// The next one-time code the harness's OTP server (QM_OTP_PORT) takes: HOTP
// of QM_OTP_SECRET at the counter after the one QM_OTP_USERS records, by
// oathtool. Any test thread; empty when it cannot be had.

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

}  // namespace quillmere::test_support
