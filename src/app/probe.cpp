// The readiness probe and its libcurl attempt.

#include "app/probe.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace quillmere::app {

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A wedged server (accepting but never answering) must not hold the start
// forever; a server of our own on loopback answers far sooner than this.
constexpr long ATTEMPT_TIMEOUT_MS = 10000;
constexpr long MAX_REDIRECTS = 10;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the transfer has shown of the final answer so far.
struct Transfer {
  bool head_complete = false;  // the blank line after the headers arrived
  bool body_refused = false;
};

// libcurl takes a header section that the server cut off for a whole one,
// so the probe watches for the blank line itself. Called per header line,
// for each answer of a redirect chain.
size_t watch_head(char* line, size_t size, size_t count, void* userdata) noexcept {
  auto* transfer = static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  const std::string_view text(line, length);
  if (text.starts_with("HTTP/")) {
    transfer->head_complete = false;
  } else if (text == "\r\n" || text == "\n") {
    transfer->head_complete = true;
  }
  return length;
}

// Refuses the first body byte: the status line and headers are all the
// probe needs, so the transfer ends there.
size_t refuse_body(char*, size_t, size_t, void* userdata) noexcept {
  static_cast<Transfer*>(userdata)->body_refused = true;
  return 0;
}

}  // namespace

ProbeOutcome probe_until_answered(const ProbeAttempt& attempt, const ProbePause& pause) {
  ProbeOutcome outcome;
  while (outcome.attempts < PROBE_ATTEMPTS) {
    ++outcome.attempts;
    if (attempt()) {
      outcome.answered = true;
      return outcome;
    }
    pause(PROBE_PAUSE);
  }
  return outcome;
}

ProbeOutcome probe_server(const std::string& url, const ProbePause& pause) {
  return probe_until_answered([&url] { return get_succeeds(url); }, pause);
}

bool get_succeeds(const std::string& url) {
  init_curl_once();
  CurlEasy curl(curl_easy_init());
  if (!curl) return false;
  Transfer transfer;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // loopback only, never through a proxy
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ATTEMPT_TIMEOUT_MS);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &refuse_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &watch_head);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // No CURLOPT_COOKIEFILE: the cookie engine stays off.

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_refused)) return false;
  if (!transfer.head_complete) return false;
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  return status >= 200 && status < 300;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace quillmere::app
