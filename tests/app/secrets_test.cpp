// The real program (build/quillmere) keeps its secrets: after a session
// that fails a login, saves profiles, connects, runs sudo commands (the
// terminal's and a privileged download through a pseudo-terminal), connects
// again from a saved profile and disconnects, neither password nor the
// session key appears on its stdout or stderr, in any page it served, in
// the profile file, or in any file it wrote (its own HOME and APPDATA, and
// the files of its base folder written during the run).
//
// The program runs as a child with its own HOME, APPDATA and XDG folders,
// so everything it writes lands where the test scans. It is driven over
// plain HTTP/1.1 on 127.0.0.1:8765.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/system.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quillmere::test_support::env;
using quillmere::test_support::file_text;

// Appends twelve characters to the prefix, each a random byte reduced modulo 36, so a byte of 37
// gives index 1, the letter b. The test uses the result as its wrong password: a random word found
// later in a page or file can only have come from the login form, not from ordinary text. When
// getrandom delivers fewer than 12 bytes, a fixed word is returned.
std::string random_word(const std::string& prefix) {
  unsigned char raw[12];
  if (getrandom(raw, sizeof raw, 0) != sizeof raw) return prefix + "fallback";
  std::string out = prefix;
  for (unsigned char c : raw) out += "abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
  return out;
}

// Works byte by byte, so a UTF-8 letter becomes several escapes, and a space becomes %20 rather
// than a plus. The slash stays as it is, which keeps paths readable in query strings.
std::string percent_encode(const std::string& s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits pick the first digit and the low four the second: an ampersand, 0x26,
      // gives 2 and 6, so %26. Because c is unsigned, bytes from 0x80 up still index within HEX.
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// One parsed answer. Status stays 0 when the connection failed or no complete header block
// arrived, which the start-up loop in the test relies on to keep trying.
struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::vector<std::string> set_cookies;
  std::string header(const std::string& lower_name) const {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name != lower_name) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      return value;
    }
    return "";
  }
};

// A visitor that keeps cookies, one connection per request.
class Visitor {
 public:
  Reply get(const std::string& path) { return send("GET " + path, ""); }
  Reply post(const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& form) {
    std::string body;
    // Only the values are encoded; the field names go out as written. The fields a with "x y" and
    // b with "1" become a=x%20y&b=1.
    for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + k + "=" + percent_encode(v);
    return send("POST " + path, body);
  }
  const std::map<std::string, std::string>& cookies() const { return cookies_; }

 private:
  // Sends one request and reads until the server closes. Since the request asks for Connection:
  // close, the end of the stream marks the end of the body and no length has to be parsed. Cookies
  // from the answer are stored before returning, so the next request already carries them.
  Reply send(const std::string& request_line, const std::string& body) {
    std::string raw = request_line + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nConnection: close\r\n";
    if (!cookies_.empty()) {
      raw += "Cookie: ";
      bool first = true;
      for (const auto& [k, v] : cookies_) {
        raw += (first ? "" : "; ") + k + "=" + v;
        first = false;
      }
      raw += "\r\n";
    }
    // Form posts name the same origin as the Host header, the way a browser does for a form on the
    // site's own page.
    if (request_line.rfind("POST", 0) == 0) {
      raw += "Origin: http://127.0.0.1:8765\r\nContent-Type: application/x-www-form-urlencoded\r\n";
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;

    Reply reply;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The limit applies to each recv, not to the whole answer. When it runs out, recv returns -1
    // and the loop ends as it does on a close, with whatever has arrived still being parsed.
    timeval limit{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8765);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
      char buffer[65536];
      for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
    }
    close(fd);
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    // Keeping two characters past the match leaves the last header with its own line ending; the
    // body starts after all four characters of the blank-line marker.
    reply.head = got.substr(0, end + 2);
    reply.body = got.substr(end + 4);
    // The minor version is read but not stored, so HTTP/1.0 and HTTP/1.1 answers both yield their
    // status code.
    std::sscanf(reply.head.c_str(), "HTTP/1.%*d %d", &reply.status);
    std::istringstream lines(reply.head);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("Set-Cookie:", 0) != 0 && line.rfind("set-cookie:", 0) != 0) continue;
      std::string v = line.substr(11);
      v.erase(0, v.find_first_not_of(' '));
      const auto eq = v.find('=');
      const std::string name = v.substr(0, eq);
      // For "name=abc; Path=/" the equals sign is at 4 and the semicolon at 8, so three characters
      // from position 5 are taken: abc.
      const std::string value = v.substr(eq + 1, v.find(';') - eq - 1);
      // An empty value is taken as the server withdrawing the cookie. Attributes such as Max-Age
      // or Expires are not looked at.
      if (value.empty()) {
        cookies_.erase(name);
      } else {
        cookies_[name] = value;
      }
      // The line is kept exactly as it stands in the head, so the test can later find it there and
      // cut it out.
      reply.set_cookies.push_back(line);
    }
    return reply;
  }

  // Holds only the latest value for each name, so the test must copy a session key before a later
  // login replaces it.
  std::map<std::string, std::string> cookies_;
};

// The anti-forgery token a page carries for its forms.
std::string token_of(const std::string& page) {
  // Matched literally, including the attribute order and the single space; a page without this
  // exact text yields an empty token.
  const std::string marker = "name=\"csrf-token\" content=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return page.substr(start, page.find('"', start) - start);
}

// Tries the bind and releases the port again at once. SO_REUSEADDR keeps connections lingering in
// TIME_WAIT from an earlier run from making the port look taken.
bool port_8765_free() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8765);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// Goes up twice from the running test executable: from the file to its folder, then to the build
// folder that holds the program.
fs::path program_path() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quillmere";
}

// Gathers every answer while the program runs, stops the program, and only then searches, so
// output written during shutdown is covered too. The checks along the way prove that the logins,
// sudo commands and download really happened; without them a session that did nothing would pass.
TEST(Secrets, NoPasswordOrSessionKeyLeavesTheProgram) {
  if (env("QM_SSH_PORT").empty() || env("QM_SUDO_USER").empty()) {
    GTEST_SKIP() << "needs the test servers and accounts (run through make test as root)";
  }
  if (env("DISPLAY").empty()) GTEST_SKIP() << "DISPLAY is not set: the program needs its window";
  ASSERT_TRUE(fs::exists(program_path())) << program_path() << " is missing";
  // Other tests of the real program use the same fixed port.
  for (int i = 0; i < 240 && !port_8765_free(); ++i) std::this_thread::sleep_for(500ms);
  // Reached after up to 240 waits of half a second, two minutes in all.
  if (!port_8765_free()) GTEST_SKIP() << "127.0.0.1:8765 stayed in use by something else";

  const std::string user = env("QM_SUDO_USER");
  const std::string password = env("QM_SUDO_PASSWORD");
  const std::string port = env("QM_SSH_PORT");
  const std::string wrong = random_word("Wrong");
  const auto account = quillmere::test_support::find_account(user);
  ASSERT_TRUE(account);

  // A file only root may read: its download goes through sudo on a
  // pseudo-terminal, where a typed password could be echoed back.
  const fs::path locked = fs::path(account->home) / ("secrets-" + std::to_string(getpid()));
  fs::create_directories(locked);
  ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the program reads it.
  std::ofstream(locked / "root.txt") << "root only\n";

  const fs::path scratch = fs::temp_directory_path() / ("qm-secrets-" + std::to_string(getpid()));
  // Clears what an earlier run with the same process id may have left, since old files here would
  // be scanned as if this run had written them.
  fs::remove_all(scratch);
  const fs::path home = scratch / "home";
  const fs::path appdata = scratch / "appdata";
  const fs::path runtime = scratch / "runtime";
  for (const auto& d : {home, appdata, runtime}) fs::create_directories(d);
  // The XDG base directory rules require the runtime folder to be accessible to its owner alone.
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path out_file = scratch / "stdout.txt";
  const fs::path err_file = scratch / "stderr.txt";
  // Taken from the file clock so it can be compared with last_write_time, and before the fork so
  // that nothing the program writes comes before it.
  const auto started = fs::file_time_type::clock::now();

  // Prepared before the fork, which leaves the child only to open files, redirect its descriptors
  // and exec.
  const quillmere::test_support::ChildProgram program(
      {program_path().string()}, {},
      {{"HOME", home.string()},
       {"APPDATA", appdata.string()},
       {"XDG_DATA_HOME", (home / ".local/share").string()},
       {"XDG_CONFIG_HOME", (home / ".config").string()},
       {"XDG_CACHE_HOME", (home / ".cache").string()},
       {"XDG_RUNTIME_DIR", runtime.string()}});
  const pid_t child = fork();
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    // Output goes to files rather than pipes, so nobody has to read it during the run and the
    // program cannot block on a full pipe.
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    program.exec();
  }
  ASSERT_GT(child, 0);

  Visitor browser;
  std::vector<Reply> replies;
  Reply first;
  for (int i = 0; i < 120; ++i) {
    first = browser.get("/");
    if (first.status == 200) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(first.status, 200) << "the program never served its connect page";
  replies.push_back(first);
  std::string token = token_of(first.body);
  ASSERT_FALSE(token.empty());
  // Captures the token by reference and so uses its value at the time of the call; both logins
  // below send the one from the first page.
  const auto connect_form = [&](const std::string& pass, const std::string& profile) {
    return std::vector<std::pair<std::string, std::string>>{
        {"csrf_token", token}, {"host", "127.0.0.1"}, {"port", port},
        {"username", user},    {"password", pass},    {"profile_name", profile}};
  };

  // A failed login that saves its profile, then a good one.
  Reply failed = browser.post("/", connect_form(wrong, "wrong-one"));
  // A refused login is answered with the form page and status 200, a successful one with a
  // redirect, so the status alone tells them apart.
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find("Authentication failed."), std::string::npos);
  replies.push_back(failed);
  Reply connected = browser.post("/", connect_form(password, "mine"));
  EXPECT_EQ(connected.status, 302) << connected.body;
  replies.push_back(connected);
  ASSERT_TRUE(browser.cookies().count("quillmere_session")) << "no session after connecting";
  std::vector<std::string> session_keys{browser.cookies().at("quillmere_session")};

  Reply listing = browser.get("/explorer/?path=" + percent_encode(locked.parent_path().string()));
  EXPECT_EQ(listing.status, 200);
  replies.push_back(listing);
  token = token_of(listing.body);
  for (const std::string command :
       {"id -u; echo chmod", "systemctl --version | head -1", "sudo -k; echo plain"}) {
    Reply r = browser.post("/terminal/", {{"csrf_token", token}, {"command", command}});
    EXPECT_EQ(r.status, 200) << command;
    replies.push_back(r);
  }
  // Three answers were just added, so the third from the end belongs to the first command. The 0
  // is root's user id from id -u, and the newline is searched for in its escaped form, a backslash
  // followed by n.
  EXPECT_NE(replies[replies.size() - 3].body.find("\"0\\nchmod\""), std::string::npos)
      << "the sudo command did not run as root: " << replies[replies.size() - 3].body;
  Reply download = browser.get("/download/?path=" + percent_encode((locked / "root.txt").string()));
  EXPECT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body, "root only\n");
  replies.push_back(download);

  // Connect again from the saved profile, then leave.
  replies.push_back(browser.get("/"));
  token = token_of(replies.back().body);
  // This form names only the profile and carries no password.
  Reply loaded = browser.post(
      "/", {{"csrf_token", token}, {"action", "load_profile"}, {"profile_name", "mine"}});
  EXPECT_EQ(loaded.status, 302) << loaded.body;
  replies.push_back(loaded);
  if (browser.cookies().count("quillmere_session"))
    session_keys.push_back(browser.cookies().at("quillmere_session"));
  replies.push_back(browser.get("/explorer/"));
  replies.push_back(browser.get("/disconnect/"));
  replies.push_back(browser.get("/"));

  kill(child, SIGTERM);
  int status = 0;
  // Allows about ten seconds for a normal end. If the child is reaped here, the next waitpid
  // returns -1 rather than 0, so the SIGKILL branch is skipped and no signal goes to a process id
  // that is no longer ours.
  for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(100ms);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  fs::remove_all(locked);

  struct Secret {
    std::string what;
    std::string value;
  };
  std::vector<Secret> secrets{{"the password", password}, {"the wrong password", wrong}};
  for (const auto& key : session_keys) secrets.push_back({"a session key", key});

  // Uses EXPECT, so one leak does not hide the others, and the message names the kind of secret
  // instead of printing its value.
  const auto expect_clean = [&](const std::string& where, const std::string& text) {
    for (const auto& s : secrets) {
      EXPECT_EQ(text.find(s.value), std::string::npos) << s.what << " appears in " << where;
    }
  };
  expect_clean("stdout", file_text(out_file));
  expect_clean("stderr", file_text(err_file));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    expect_clean("the body of answer " + std::to_string(i), replies[i].body);
    // The session key belongs in its own Set-Cookie line and nowhere else.
    std::string head = replies[i].head;
    for (const auto& line : replies[i].set_cookies) {
      // Only the line that sets the session cookie is cut from the copy; the key in any other
      // header still fails the check.
      if (line.find("quillmere_session=") != std::string::npos)
        head.erase(head.find(line), line.size());
    }
    expect_clean("the headers of answer " + std::to_string(i), head);
  }

  // Every file the program wrote in its own folders, and the base folder's
  // files written during the run (ctest's own logs excepted).
  const fs::path profiles = appdata / "quillmere" / "profiles.json";
  // Shows that a profile was really saved; otherwise the search for the password in that file
  // would prove nothing.
  ASSERT_TRUE(fs::exists(profiles)) << "the profile file was not written";
  EXPECT_NE(file_text(profiles).find("\"mine\""), std::string::npos);
  EXPECT_TRUE(fs::exists(home / ".ssh" / "known_hosts")) << "known_hosts was not written";
  std::size_t scanned = 0;
  // Walks a folder tree and checks each regular file. With only_new set, files last written before
  // the start are passed over, which suits the build folder with its many older files. Errors from
  // the walk go to ec and end it instead of throwing.
  const auto scan = [&](const fs::path& root, bool only_new) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && only_new && it->path().filename() == "Testing") {
        // Stops the walk from descending into this folder; the continue still runs the loop's
        // increment, which moves on to the next entry.
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      // These two were already checked by name above.
      if (it->path() == out_file || it->path() == err_file) continue;
      if (only_new && it->last_write_time() < started) continue;
      expect_clean(it->path().string(), file_text(it->path()));
      ++scanned;
    }
  };
  scan(home, false);
  scan(appdata, false);
  scan(program_path().parent_path(), true);
  std::cout << "[ figures  ] scanned " << scanned << " files, " << replies.size()
            << " answers, stdout and stderr for " << secrets.size() << " secrets\n";
  // The profile file and known_hosts make at least two, so a scan that silently visited nothing
  // fails here.
  EXPECT_GE(scanned, 2u);
  fs::remove_all(scratch);
}

}  // namespace
