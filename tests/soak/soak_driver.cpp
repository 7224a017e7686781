// The load test: the program's server (the real route table and pages, in a
// child process of its own on a free loopback port) under many concurrent
// HTTP connections that mix listings, downloads, uploads and terminal
// commands across several sessions, for a fixed time. Reports latency
// percentiles per kind of request, the failures, and the server's memory
// (VmRSS) over the run; exits non-zero on any failure or when memory grows.
//
//   soak_driver [--seconds N] [--connections N] [--sessions N]
//
// Needs the test servers (run under tests/support/with-servers as root): the
// "remote" host is this machine, so fixtures are made and checked on disk.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "explorer/apps.hpp"
#include "support/system.hpp"
#include "web/server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using quillmere::test_support::env;
using quillmere::test_support::file_text;

// Byte i is the low eight bits of (i * 131 + seed) >> 3, so the same size and seed give the same
// bytes on each call. With seed 11 the first three are 1, 17 and 34. The pattern repeats after
// 2048 bytes and contains zero bytes, so the result must be handled by its size and not as a C
// string.
std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

// Percent-encodes a value for a query string or a form body, so a "&", "=" or "+" inside it cannot
// be read as a separator. A space becomes "%20", while "/" stays as it is. The loop variable is
// unsigned because std::isalnum must not get a negative value and c >> 4 has to stay within 0 to
// 15.
std::string encode(const std::string& s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// --- the server, in a child process ---------------------------------------

// Forks the server; gives its pid and port (0 when it did not start).
pid_t start_server_child(int& port) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Ties the child's life to the parent's: the early returns in main that do not kill the server
    // still leave none running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    // The listing's "TOTAL ENTRIES" lines would drown the figures.
    if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 1);
    int chosen = 0;
    // Serves until the child is killed.
    std::unique_ptr<quillmere::web::Server> server;
    // Another process can take the port between free_port() and start(), so up to 20 ports are
    // tried. If none works, chosen stays 0 and that is what the parent reads.
    for (int attempt = 0; attempt < 20 && chosen == 0; ++attempt) {
      auto config = quillmere::explorer::make_server_config();
      config.port = quillmere::test_support::free_port();
      auto started = quillmere::web::Server::start(config);
      if (started.ok()) {
        server = std::move(started).value();
        chosen = config.port;
      }
    }
    (void)!write(ready[1], &chosen, sizeof chosen);
    close(ready[1]);
    // pause() returns after a handled signal, hence the loop. The child must not leave this
    // branch, or it would return into main and run the load itself.
    for (;;) pause();
  }
  // The parent has to give up its own write end before it reads. Otherwise a child that died
  // without writing would leave the read below waiting for good instead of ending it with 0 bytes.
  close(ready[1]);
  port = 0;
  if (read(ready[0], &port, sizeof port) != sizeof port) port = 0;
  close(ready[0]);
  return pid;
}

// Reads the resident memory from a line such as "VmRSS:   12345 kB": atol starts after the six
// characters of the label, skips the blanks and stops at the unit. Gives -1 when there is no such
// line.
long rss_kib(pid_t pid) {
  std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Counts with the error_code overloads because entries under /proc can vanish during the walk. An
// error ends the count with what was reached so far, which is 0 for a folder that cannot be
// opened.
int count_entries(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// --- HTTP through libcurl ----------------------------------------------------

struct Reply {
  // Stays 0 when no HTTP response came at all; an HTTP error shows here and leaves the error text
  // empty.
  long status = 0;
  std::string body;
  std::string location;
  std::vector<std::string> set_cookies;
  std::string error;  // transport failure
};

// libcurl may hand over a body in several pieces, so each is appended. Returning a number other
// than the one received would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}
// Called by libcurl once per header line, including the status line and the blank last one, which
// match neither name. Names are compared in lower case since HTTP ignores their case; the + 2
// skips the colon and the space after it. Each Set-Cookie line is kept with its attributes, for
// cookie_value to cut.
size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto* reply = static_cast<Reply*>(out);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::string lower = line.substr(0, line.find(':'));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "set-cookie") reply->set_cookies.push_back(line.substr(line.find(':') + 2));
  if (lower == "location") reply->location = line.substr(line.find(':') + 2);
  return size * count;
}

// One keep-alive HTTP connection (a CURL handle) with the cookies of its
// session. One thread per Client.
class Client {
 public:
  Client(int port, std::string cookies)
      : port_(port), cookies_(std::move(cookies)), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  // The handle is owned, so a copy would clean it up a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void set_cookies(std::string c) { cookies_ = std::move(c); }

  Reply get(const std::string& path) { return perform(path, nullptr, nullptr); }
  Reply post_form(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& form) {
    std::string body;
    // Only the values are encoded; the keys go in as they are and must need no escaping. The pair
    // "command" and "echo plain-8" becomes "command=echo%20plain-8".
    for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + k + "=" + encode(v);
    return perform(path, &body, nullptr);
  }
  Reply post_file(const std::string& path, const std::string& token, const std::string& current,
                  const std::string& name, const std::string& bytes) {
    curl_mime* mime = curl_mime_init(curl_);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "csrf_token");
    curl_mime_data(part, token.c_str(), CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "current_path");
    curl_mime_data(part, current.c_str(), CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filename(part, name.c_str());
    curl_mime_type(part, "application/octet-stream");
    // The size is given because the bytes hold zeros, at which CURL_ZERO_TERMINATED would stop.
    curl_mime_data(part, bytes.data(), bytes.size());
    Reply r = perform(path, nullptr, mime);
    // The transfer reads from the mime structure, so it can be freed only once perform has
    // returned.
    curl_mime_free(mime);
    return r;
  }

 private:
  Reply perform(const std::string& path, const std::string* form, curl_mime* mime) {
    Reply reply;
    // Drops the options of the previous request, such as a form body that would turn the next GET
    // into a POST, but keeps the open connection, which is what makes the requests share one.
    curl_easy_reset(curl_);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_slist* headers = nullptr;
    // An empty Expect header stops libcurl from adding "Expect: 100-continue" to larger bodies;
    // waiting for that answer would distort the upload times.
    headers = curl_slist_append(headers, "Expect:");
    headers =
        curl_slist_append(headers, ("Origin: http://127.0.0.1:" + std::to_string(port_)).c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_COOKIE, cookies_.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 180L);
    // Keeps a proxy set in the environment from coming between the load and the loopback server.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    // Signals belong to the whole process, so libcurl must not use them for time-outs while many
    // threads run transfers.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    if (form) {
      // libcurl keeps this pointer without copying the body. The string lives in post_form, which
      // waits for this call to return.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form->c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    }
    if (mime) curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime);
    const CURLcode code = curl_easy_perform(curl_);
    if (code != CURLE_OK) reply.error = curl_easy_strerror(code);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    // The list is not copied by libcurl either, so it is freed after the transfer.
    curl_slist_free_all(headers);
    return reply;
  }

  int port_;
  std::string cookies_;
  CURL* curl_;
};

// Gives the text between the marker and the next quote, or "" when the page has no such tag.
std::string token_of(const std::string& page) {
  const std::string marker = "name=\"csrf-token\" content=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return page.substr(start, page.find('"', start) - start);
}

// Takes the first line that starts with the name and "=", so a longer name with the same beginning
// does not match. From "quillmere_csrf=ab; Path=/" it gives "ab"; a cookie that was not set gives
// "".
std::string cookie_value(const std::vector<std::string>& lines, const std::string& name) {
  for (const auto& line : lines) {
    if (line.rfind(name + "=", 0) == 0) {
      const std::string v = line.substr(name.size() + 1);
      return v.substr(0, v.find(';'));
    }
  }
  return "";
}

// --- the load ----------------------------------------------------------------

enum Kind { LISTING, DOWNLOAD, UPLOAD, COMMAND, SUDO_COMMAND, KINDS };
// Indexed by Kind, so the order must follow the enum. KINDS comes last there and serves as the
// size of the per-kind arrays.
const char* KIND_NAMES[KINDS] = {"listing", "download", "upload", "command", "sudo command"};

// Each worker fills a tally of its own and merges it once at its end, so no lock is taken between
// timed requests.
struct Tally {
  std::vector<double> ms[KINDS];
  long failures[KINDS] = {};
  std::vector<std::string> examples;
};

struct Session {
  std::string cookies;
  std::string token;
};

// Sorts the caller's vector in place, which main relies on to find the maximum. With ten values, p
// 50 takes index 5 and p 90 index 9; the min keeps the index inside the vector. An empty vector
// gives 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i =
      std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 300, connections = 200, sessions = 8;
  // Flags are read in pairs: a last flag without a value is ignored, an unknown one is skipped
  // with its value, and a value that is no number counts as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--seconds")
      seconds = value;
    else if (flag == "--connections")
      connections = value;
    else if (flag == "--sessions")
      sessions = value;
  }
  if (env("QM_SSH_PORT").empty() || env("QM_SUDO_USER").empty()) {
    std::cerr << "soak: needs the test servers (run under tests/support/with-servers as root)\n";
    return 2;
  }
  const std::string user = env("QM_SUDO_USER");
  const std::string password = env("QM_SUDO_PASSWORD");
  const auto account = quillmere::test_support::find_account(user);
  if (!account || account->home.empty()) return 2;
  const std::string home = account->home;

  // Fixtures on the "remote" host.
  const fs::path work = fs::path(home) / ("soak-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "uploads");
  const std::string download_bytes = patterned(1024 * 1024, 11);
  std::ofstream(work / "download.bin", std::ios::binary) << download_bytes;
  for (int i = 0; i < 200; ++i) std::ofstream(work / ("entry-" + std::to_string(i) + ".txt")) << i;
  (void)!std::system(("chown -R " + user + ": " + work.string()).c_str());
  const std::string upload_bytes = patterned(256 * 1024, 12);

  int port = 0;
  // Forked before this process starts its sampler and workers, because a fork carries over only
  // the calling thread and would leave locks held by others locked in the child.
  const pid_t server = start_server_child(port);
  if (server <= 0 || port == 0) {
    std::cerr << "soak: the server did not start\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // The sessions: each connects once.
  std::vector<Session> logged_in;
  for (int s = 0; s < sessions; ++s) {
    Client c(port, "");
    Reply page = c.get("/");
    Session session;
    const std::string csrf = cookie_value(page.set_cookies, "quillmere_csrf");
    session.token = token_of(page.body);
    // The client has no cookie engine, so the cookie from the first page must be handed back by
    // hand to go with the token in the form. A 302 that sets the session cookie counts as a login.
    c.set_cookies("quillmere_csrf=" + csrf);
    Reply r = c.post_form("/", {{"csrf_token", session.token},
                                {"host", "127.0.0.1"},
                                {"port", env("QM_SSH_PORT")},
                                {"username", user},
                                {"password", password}});
    const std::string key = cookie_value(r.set_cookies, "quillmere_session");
    if (r.status != 302 || key.empty()) {
      std::cerr << "soak: session " << s << " could not connect (" << r.status << ")\n";
      kill(server, SIGKILL);
      return 1;
    }
    session.cookies = "quillmere_csrf=" + csrf + "; quillmere_session=" + key;
    logged_in.push_back(session);
  }

  // The baseline is taken after the logins, so threads and memory that the sessions themselves
  // need are not counted as growth.
  const int start_threads = count_entries("/proc/" + std::to_string(server) + "/task");
  const long start_rss = rss_kib(server);
  std::cout << "soak: " << connections << " connections, " << sessions << " sessions, " << seconds
            << " s against 127.0.0.1:" << port << " (server pid " << server << ", "
            << start_rss / 1024 << " MiB, " << start_threads << " threads at start)\n"
            << std::flush;

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};
  // Written by the sampler alone and read by main only after the sampler is joined, so it needs no
  // lock.
  std::vector<std::pair<double, long>> samples;  // seconds since start, VmRSS KiB
  std::thread sampler([&] {
    while (!stop) {
      samples.emplace_back(std::chrono::duration<double>(Clock::now() - started).count(),
                           rss_kib(server));
      // Waits about 5 s between samples in steps of 100 ms, so that setting stop is noticed
      // quickly.
      for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::mutex tally_mutex;
  Tally total;
  std::atomic<long> requests{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < connections; ++w) {
    workers.emplace_back([&, w] {
      // Sessions are dealt out in turn: with 200 connections and 8 sessions, 25 connections share
      // each one.
      const Session& session = logged_in[w % logged_in.size()];
      Client c(port, session.cookies);
      Tally mine;
      const std::string target_name = "w" + std::to_string(w) + ".bin";
      const fs::path target = work / "uploads" / target_name;
      // Starting at w spreads the kinds from the first moment: worker 0 begins with a listing,
      // worker 6 with an upload and worker 9 with a sudo command. The deadline is checked between
      // requests, so one already begun is finished.
      for (long n = w; Clock::now() < deadline; ++n) {
        const Kind kind = static_cast<Kind>(n % 10 < 4   ? LISTING
                                            : n % 10 < 6 ? DOWNLOAD
                                            : n % 10 < 8 ? UPLOAD
                                            : n % 10 < 9 ? COMMAND
                                                         : SUDO_COMMAND);
        const auto t0 = Clock::now();
        Reply r;
        std::string why;
        switch (kind) {
          case LISTING:
            r = c.get("/explorer/?path=" + encode(work.string()));
            if (r.status != 200 || r.body.find("download.bin") == std::string::npos)
              why = "listing";
            break;
          case DOWNLOAD:
            r = c.get("/download/?path=" + encode((work / "download.bin").string()));
            if (r.status != 200 || r.body != download_bytes) why = "download";
            break;
          case UPLOAD: {
            // Every other upload replaces the file it placed before (the
            // sudo move), the others place a new one (the plain rename).
            if (n % 20 < 10) {
              // Uploads fall on n % 20 of 6, 7, 16 and 17; the first two remove the target
              // beforehand and the other two leave what is there. A target that does not exist yet
              // is no error.
              std::error_code ec;
              fs::remove(target, ec);
            }
            r = c.post_file("/upload/", session.token, (work / "uploads").string(), target_name,
                            upload_bytes);
            std::error_code ec;
            // The redirect alone does not prove the upload, so the size on disk is checked too.
            // For a missing file file_size gives the largest possible value, which cannot equal
            // 262144.
            if (r.status != 302 || fs::file_size(target, ec) != upload_bytes.size()) why = "upload";
            break;
          }
          case COMMAND:
          case SUDO_COMMAND: {
            // Both kinds run a mere echo and differ in this word. The number changes with each
            // request of a worker, so a late answer to an earlier command does not pass for this
            // one: n = 19 must give {"output":"chmod-19"}.
            const std::string word = kind == COMMAND ? "plain" : "chmod";
            r = c.post_form("/terminal/", {{"csrf_token", session.token},
                                           {"command", "echo " + word + "-" + std::to_string(n)}});
            if (r.status != 200 ||
                r.body != "{\"output\":\"" + word + "-" + std::to_string(n) + "\"}") {
              why = "command";
            }
            break;
          }
          case KINDS:
            break;
        }
        // The time covers the checks above as well, and for uploads the removal of the old file.
        // Failed requests are counted in the percentiles too.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        mine.ms[kind].push_back(ms);
        if (!why.empty()) {
          ++mine.failures[kind];
          if (mine.examples.size() < 3) {
            mine.examples.push_back(why + ": status " + std::to_string(r.status) + " " + r.error +
                                    " " + r.body.substr(0, 160));
          }
        }
        ++requests;
      }
      std::lock_guard lock(tally_mutex);
      for (int k = 0; k < KINDS; ++k) {
        total.ms[k].insert(total.ms[k].end(), mine.ms[k].begin(), mine.ms[k].end());
        total.failures[k] += mine.failures[k];
      }
      for (auto& e : mine.examples) {
        if (total.examples.size() < 10) total.examples.push_back(std::move(e));
      }
    });
  }
  for (auto& t : workers) t.join();
  // Taken after the last worker ends, so the rate includes requests that ran past the deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  stop = true;
  sampler.join();

  // Let the server's connection threads end, then count them again.
  int end_threads = 0;
  // Waits up to about 10 s for the count to fall back to the baseline. The result is printed but
  // does not decide the verdict.
  for (int i = 0; i < 100; ++i) {
    end_threads = count_entries("/proc/" + std::to_string(server) + "/task");
    if (end_threads <= start_threads) break;
    std::this_thread::sleep_for(100ms);
  }

  long failures = 0;
  std::printf("soak: %ld requests in %.0f s (%.1f per second)\n", requests.load(), elapsed,
              static_cast<double>(requests.load()) / elapsed);
  std::printf("%-13s %8s %9s %9s %9s %9s %9s\n", "kind", "count", "failed", "p50 ms", "p90 ms",
              "p99 ms", "max ms");
  for (int k = 0; k < KINDS; ++k) {
    auto& v = total.ms[k];
    const std::size_t count = v.size();
    const double p50 = percentile(v, 50), p90 = percentile(v, 90), p99 = percentile(v, 99);
    // The last element is the maximum only because percentile has sorted v just before.
    const double max = v.empty() ? 0 : v.back();
    std::printf("%-13s %8zu %9ld %9.1f %9.1f %9.1f %9.1f\n", KIND_NAMES[k], count,
                total.failures[k], p50, p90, p99, max);
    failures += total.failures[k];
  }
  for (const auto& e : total.examples) std::printf("  failure: %s\n", e.c_str());

  // Memory: after the first fifth (warm-up), the median of the last third
  // of the samples against the median of the first third.
  std::vector<long> steady;
  for (const auto& [t, kib] : samples) {
    if (t >= elapsed / 5) steady.push_back(kib);
  }
  bool flat = true;
  // Six samples give each third at least two. With fewer, flat stays true and memory cannot fail
  // the run.
  if (steady.size() >= 6) {
    const std::size_t third = steady.size() / 3;
    std::vector<long> early(steady.begin(), steady.begin() + static_cast<long>(third));
    std::vector<long> late(steady.end() - static_cast<long>(third), steady.end());
    std::sort(early.begin(), early.end());
    std::sort(late.begin(), late.end());
    const long early_median = early[early.size() / 2], late_median = late[late.size() / 2];
    const long peak = *std::max_element(steady.begin(), steady.end());
    // Allows a tenth of the early median plus 16 MiB, in KiB: from 102400 (100 MiB) the late
    // median may reach 129024 (126 MiB).
    flat = late_median <= early_median + early_median / 10 + 16 * 1024;
    std::printf(
        "memory (VmRSS): %ld MiB at start, %ld MiB early median, %ld MiB late median, %ld MiB "
        "peak: %s\n",
        start_rss / 1024, early_median / 1024, late_median / 1024, peak / 1024,
        flat ? "flat" : "GROWING");
  } else {
    std::printf("memory (VmRSS): too few samples for a verdict (run longer than 30 s)\n");
  }
  std::printf("server threads: %d before the load, %d after it\n", start_threads, end_threads);

  // The server never exits by itself. It is killed and reaped before the folder is removed, so it
  // can no longer write there.
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  fs::remove_all(work);
  curl_global_cleanup();
  // A run in which no request was made has no failures either, so it must not pass on that alone.
  const bool ok = failures == 0 && flat && requests > 0;
  std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
