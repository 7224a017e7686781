#pragma once
// The readiness probe: asks the server for its root page until it answers
// with success or the attempts run out. The attempt and the pause are
// injected so the counting can be checked without a server or a clock.
// Runs on the caller's thread (the main thread at start-up); holds no state.

#include <chrono>
#include <functional>
#include <string>

namespace quillmere::app {

inline constexpr int PROBE_ATTEMPTS = 30;
inline constexpr std::chrono::milliseconds PROBE_PAUSE{500};

// One attempt: true when the server gave a final 2xx answer.
using ProbeAttempt = std::function<bool()>;
// Waits the given time (the real one sleeps; tests count).
using ProbePause = std::function<void(std::chrono::milliseconds)>;

struct ProbeOutcome {
  bool answered = false;  // an attempt succeeded
  int attempts = 0;       // attempts made, the successful one included
};

// Makes up to PROBE_ATTEMPTS attempts; after each failed one (the last too)
// calls `pause` with PROBE_PAUSE. Stops at the first success, with no pause.
ProbeOutcome probe_until_answered(const ProbeAttempt& attempt, const ProbePause& pause);

// The probe of the program's start: get_succeeds(url) as the attempt,
// `pause` between attempts (sleep_for at start; tests count).
ProbeOutcome probe_server(const std::string& url, const ProbePause& pause);

// One GET of `url` with libcurl: redirects followed, no cookies, no proxy,
// the body left unread. True only for a final answer with a 2xx status.
// Safe to call from any thread.
bool get_succeeds(const std::string& url);

// The real pause: sleeps on the calling thread.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace quillmere::app
