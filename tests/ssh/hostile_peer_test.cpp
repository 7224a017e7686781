// FileSession over an in-memory SFTP peer that answers as a broken or
// hostile server might: a listing without end, names no path can hold.
// OpenSSH's sftp-server does neither.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/file_session_impl.hpp"

namespace quillmere::ssh::detail {
namespace {

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string str(const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; }
std::string packet(const std::string& body) {
  return u32(static_cast<std::uint32_t>(body.size())) + body;
}
std::string status(std::uint32_t id, std::uint32_t code) {
  return packet("\x65" + u32(id) + u32(code) + str("") + str(""));
}
std::string names(std::uint32_t id, const std::vector<std::string>& list) {
  std::string out = "\x68" + u32(id) + u32(static_cast<std::uint32_t>(list.size()));
  for (const auto& n : list) out += str(n) + str("") + u32(0);
  return packet(out);
}
std::uint32_t read_u32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// Answers each request, in order, with what `answer(type, id)` gives; OPEN,
// OPENDIR and CLOSE are taken care of, everything else unknown to the script
// is "unsupported".
using Script = std::function<std::string(std::uint8_t type, std::uint32_t id)>;

class ScriptedPeer final : public ChannelDriver {
 public:
  explicit ScriptedPeer(Script script)
      : channel(std::make_shared<ChannelState>(mutex_, ChannelState::Kind::sftp)),
        script_(std::move(script)),
        thread_([this] { run(); }) {}
  ~ScriptedPeer() override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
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
    std::string stream;
    while (incoming_.size() >= 4) {
      const std::uint32_t n = read_u32(incoming_);
      if (incoming_.size() < 4 + n) break;
      const std::string body = incoming_.substr(4, n);
      incoming_.erase(0, 4 + n);
      const auto type = static_cast<std::uint8_t>(body[0]);
      if (type == sftp::FXP_INIT) {
        stream += packet("\x02" + u32(3));
        continue;
      }
      const std::uint32_t id = read_u32(std::string_view(body).substr(1));
      if (type == sftp::FXP_OPENDIR || type == sftp::FXP_OPEN) {
        stream += packet("\x66" + u32(id) + str("h"));
      } else if (type == sftp::FXP_CLOSE) {
        stream += status(id, sftp::FX_OK);
      } else {
        std::string answer = script_(type, id);
        stream += answer.empty() ? status(id, 8) : answer;
      }
    }
    channel->feed_sftp(stream.data(), stream.size());
    channel->notify_changes();
  }

  const Script script_;
  std::string incoming_;  // peer thread only
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// A READDIR is answered with 100 more names of `length` bytes each, for
// ever; a STAT with a file's attributes.
Script endless_listing(std::size_t length) {
  auto next = std::make_shared<std::size_t>(0);
  return [next, length](std::uint8_t type, std::uint32_t id) -> std::string {
    if (type == sftp::FXP_STAT) {
      return packet("\x69" + u32(id) + u32(sftp::ATTR_PERMISSIONS) + u32(0100644));
    }
    if (type != sftp::FXP_READDIR) return "";
    std::vector<std::string> batch;
    for (int i = 0; i < 100; ++i) {
      std::string name = std::to_string((*next)++);
      name.resize(std::max(length, name.size()), 'x');
      batch.push_back(std::move(name));
    }
    return names(id, batch);
  };
}

TEST(HostilePeer, EndlessListingFailsAtItsBoundAndTheSessionGoesOn) {
  struct Case {
    std::size_t name_length;
    ListingBounds bounds;
    const char* says;
  };
  const Case cases[] = {
      {1, {5000, 1024 * 1024}, "more than 5000 entries"},
      {1000, {1'000'000, 200 * 1000}, "more than 200000 bytes of names"},
  };
  for (const auto& c : cases) {
    auto peer = std::make_shared<ScriptedPeer>(endless_listing(c.name_length));
    auto session = open_file_session(peer, peer->channel, c.bounds);
    ASSERT_TRUE(session.ok()) << session.error().text;
    auto listed = session.value()->list("/endless");
    ASSERT_FALSE(listed.ok()) << c.says;
    EXPECT_EQ(listed.error().kind, ErrorKind::too_large);
    EXPECT_NE(listed.error().text.find(c.says), std::string::npos) << listed.error().text;
    // The READDIRs still in flight are answered into nobody's inbox.
    auto st = session.value()->stat("/endless/0");
    EXPECT_TRUE(st.ok()) << st.error().text;
    session.value()->close();
  }
}

TEST(HostilePeer, NamesHoldingASlashOrNulAreLeftOut) {
  auto done = std::make_shared<bool>(false);
  auto peer = std::make_shared<ScriptedPeer>([done](std::uint8_t type, std::uint32_t id) {
    if (type != sftp::FXP_READDIR) return std::string();
    if (std::exchange(*done, true)) return status(id, sftp::FX_EOF);
    return names(id, {"a/b", std::string("c\0d", 3), "", "/", "ok", ".", "..", "also ok"});
  });
  auto session = open_file_session(peer, peer->channel);
  ASSERT_TRUE(session.ok()) << session.error().text;
  auto listed = session.value()->list("/odd");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  std::vector<std::string> got;
  for (const auto& e : listed.value()) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "also ok"}));
  session.value()->close();
}

}  // namespace
}  // namespace quillmere::ssh::detail
