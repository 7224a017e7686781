#pragma once
// SftpPeer: an in-memory SFTP server on a thread of its own, for FileSession
// tests of what OpenSSH's sftp-server never does (replies out of order,
// hostile answers). Each time the session wakes it, the peer takes every
// whole request queued on `channel`, answers INIT with VERSION 3 itself and
// hands the other request bodies, in order, to its `answer`; the bytes that
// gives go back to the session. And the wire helpers such tests write
// replies with. Test threads; `answer` runs on the peer's thread only.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "internal/session_loop.hpp"
#include "internal/sftp_codec.hpp"

namespace quillmere::ssh::detail::testing {

inline std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}
inline std::string str(const std::string& s) {
  return u32(static_cast<std::uint32_t>(s.size())) + s;
}
inline std::string packet(const std::string& body) {
  return u32(static_cast<std::uint32_t>(body.size())) + body;
}
inline std::string status(std::uint32_t id, std::uint32_t code) {
  return packet("\x65" + u32(id) + u32(code) + str("") + str(""));
}
inline std::uint32_t read_u32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

class SftpPeer final : public ChannelDriver {
 public:
  // The reply bytes (whole packets) for one wake-up's request bodies.
  using Answer = std::function<std::string(const std::vector<std::string>& bodies)>;

  explicit SftpPeer(Answer answer)
      : channel(std::make_shared<ChannelState>(mutex_, ChannelState::Kind::sftp)),
        answer_(std::move(answer)),
        thread_([this] { run(); }) {}
  ~SftpPeer() override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  SftpPeer(const SftpPeer&) = delete;
  SftpPeer& operator=(const SftpPeer&) = delete;

  void wake() override {
    {
      std::lock_guard lock(m_);
      woken_ = true;
    }
    cv_.notify_one();
  }

 private:
  base::Mutex mutex_;  // declared before channel, which refers to it

 public:
  const std::shared_ptr<ChannelState> channel;

 private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return woken_ || stop_; });
      if (stop_) return;
      woken_ = false;
      lock.unlock();
      serve();
      lock.lock();
    }
  }

  void serve() {
    base::MutexLock lock(channel->mutex());
    channel->request_sent(true);
    incoming_ += channel->take_queued();
    std::string version;
    std::vector<std::string> bodies;
    while (incoming_.size() >= 4) {
      const std::uint32_t n = read_u32(incoming_);
      if (incoming_.size() < 4 + n) break;
      std::string body = incoming_.substr(4, n);
      incoming_.erase(0, 4 + n);
      if (static_cast<std::uint8_t>(body[0]) == sftp::FXP_INIT) {
        version = packet("\x02" + u32(3));
      } else {
        bodies.push_back(std::move(body));
      }
    }
    const std::string stream = version + (bodies.empty() ? std::string() : answer_(bodies));
    channel->feed_sftp(stream.data(), stream.size());
    channel->notify_changes();
  }

  const Answer answer_;
  std::string incoming_;  // peer thread only
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace quillmere::ssh::detail::testing
