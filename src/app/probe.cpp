// The readiness probe and its libcurl attempt.

#include "app/probe.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>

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

// Refuses the first body byte: the status line and headers are all the
// probe needs, so the transfer ends there.
size_t refuse_body(char*, size_t, size_t, void* userdata) {
  *static_cast<bool*>(userdata) = true;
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

bool get_succeeds(const std::string& url) {
  init_curl_once();
  CurlEasy curl(curl_easy_init());
  if (!curl) return false;
  bool body_refused = false;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // loopback only, never through a proxy
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ATTEMPT_TIMEOUT_MS);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &refuse_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_refused);
  // No CURLOPT_COOKIEFILE: the cookie engine stays off.

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body_refused)) return false;
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  return status >= 200 && status < 300;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace quillmere::app
