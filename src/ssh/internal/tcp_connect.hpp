#pragma once
// connect_tcp: a TCP connection of our own, so that a time-out, a refusal, an
// unreachable host and an unknown name are told apart before SSH starts.
// Pure socket code; any thread.

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quillmere::ssh::detail {

// Tries every address of host:port in turn within one overall deadline.
// Gives a connected, non-blocking (O_NONBLOCK) socket.
// Failures: timeout when the deadline passed, os otherwise (refused,
// unreachable, name not resolved), each with its text.
base::Result<base::UniqueFd> connect_tcp(const std::string& host, int port,
                                         std::chrono::milliseconds timeout);

}  // namespace quillmere::ssh::detail
