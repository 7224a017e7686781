// FileSession over an in-memory SFTP peer that answers every batch of
// requests in reverse order, with short reads: a listing still joins its
// batches in request order and a read still places every byte, which
// OpenSSH (answering in order) cannot show.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/file_session_impl.hpp"

namespace quillmere::ssh::detail {
namespace {

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)) + u32(v); }
std::string str(const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; }
std::string packet(const std::string& body) {
  return u32(static_cast<std::uint32_t>(body.size())) + body;
}

// Reads the fields of one request.
struct Fields {
  std::string_view rest;
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string str() {
    const std::uint32_t n = u32();
    std::string s(rest.substr(0, n));
    rest.remove_prefix(n);
    return s;
  }
};

// Folders (their names, in batches of `batch`) and files. Each batch of
// requests that one wake-up brings is answered back to front; a READ gives
// at most `short_read` bytes.
struct Tree {
  std::map<std::string, std::vector<std::string>> folders;
  std::map<std::string, std::string> files;
  std::size_t batch = 50;
  std::size_t short_read = 20000;
};

class ReversingPeer final : public ChannelDriver {
 public:
  explicit ReversingPeer(Tree tree)
      : channel(std::make_shared<ChannelState>(mutex_, ChannelState::Kind::sftp)),
        tree_(std::move(tree)),
        thread_([this] { run(); }) {}
  ~ReversingPeer() override {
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

  std::size_t batches_reversed() {
    std::lock_guard lock(m_);
    return reversed_;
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
    std::vector<std::string> replies;
    std::string version;
    while (incoming_.size() >= 4) {
      Fields len{incoming_};
      const std::uint32_t n = len.u32();
      if (incoming_.size() < 4 + n) break;
      const std::string body = incoming_.substr(4, n);
      incoming_.erase(0, 4 + n);
      if (static_cast<std::uint8_t>(body[0]) == sftp::FXP_INIT) {
        version = packet("\x02" + u32(3));
      } else {
        replies.push_back(answer(body));
      }
    }
    if (replies.size() > 1) {
      std::lock_guard count(m_);
      ++reversed_;
    }
    std::string stream = version;
    for (auto it = replies.rbegin(); it != replies.rend(); ++it) stream += *it;
    channel->feed_sftp(stream.data(), stream.size());
    channel->notify_changes();
  }

  std::string status(std::uint32_t id, std::uint32_t code) {
    return packet("\x65" + u32(id) + u32(code) + str("") + str(""));
  }

  std::string answer(const std::string& body) {
    Fields f{std::string_view(body).substr(1)};
    const auto type = static_cast<std::uint8_t>(body[0]);
    const std::uint32_t id = f.u32();
    switch (type) {
      case sftp::FXP_OPENDIR:
        return packet("\x66" + u32(id) + str("d" + f.str()));
      case sftp::FXP_OPEN:
        return packet("\x66" + u32(id) + str("f" + f.str()));
      case sftp::FXP_READDIR: {
        const std::string handle = f.str();
        auto& names = tree_.folders.at(handle.substr(1));
        std::size_t& next = read_dirs_[handle];
        if (next >= names.size()) return status(id, sftp::FX_EOF);
        const std::size_t n = std::min(tree_.batch, names.size() - next);
        std::string out = "\x68" + u32(id) + u32(static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i) out += str(names[next + i]) + str("") + u32(0);
        next += n;
        return packet(out);
      }
      case sftp::FXP_FSTAT: {
        const std::string& data = tree_.files.at(f.str().substr(1));
        return packet("\x69" + u32(id) + u32(sftp::ATTR_SIZE) + u64(data.size()));
      }
      case sftp::FXP_READ: {
        const std::string& data = tree_.files.at(f.str().substr(1));
        const std::uint64_t offset = f.u64();
        const std::uint32_t want = f.u32();
        if (offset >= data.size()) return status(id, sftp::FX_EOF);
        const std::size_t n = std::min<std::size_t>({want, tree_.short_read, data.size() - offset});
        return packet("\x67" + u32(id) + str(data.substr(offset, n)));
      }
      case sftp::FXP_CLOSE:
        return status(id, sftp::FX_OK);
      default:  // the limits request, among others: not supported
        return status(id, 8);
    }
  }

  const Tree tree_;
  std::string incoming_;                          // peer thread only
  std::map<std::string, std::size_t> read_dirs_;  // peer thread only

  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::size_t reversed_ = 0;
  std::thread thread_;
};

TEST(FileSessionOrder, ListingJoinsBatchesInRequestOrderWhateverOrderRepliesCome) {
  Tree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 320; ++i) names.push_back("entry" + std::to_string(1000 + i));
  tree.folders["/srv"] = names;
  auto peer = std::make_shared<ReversingPeer>(tree);
  auto session = open_file_session(peer, peer->channel);
  ASSERT_TRUE(session.ok()) << session.error().text;

  auto listed = session.value()->list("/srv");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  std::vector<std::string> got;
  for (const auto& e : listed.value()) got.push_back(e.name);
  EXPECT_EQ(got, names);
  EXPECT_GT(peer->batches_reversed(), 0u);  // the READDIRs did come back reversed
  session.value()->close();
}

TEST(FileSessionOrder, ReadPlacesEveryByteWhenRepliesComeReversedAndShort) {
  Tree tree;
  std::string data(300 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  tree.files["/srv/blob"] = data;
  auto peer = std::make_shared<ReversingPeer>(tree);
  auto session = open_file_session(peer, peer->channel);
  ASSERT_TRUE(session.ok()) << session.error().text;

  auto read = session.value()->read_file("/srv/blob", data.size());
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read.value().size(), data.size());
  EXPECT_TRUE(read.value() == data);
  EXPECT_GT(peer->batches_reversed(), 0u);
  session.value()->close();
}

}  // namespace
}  // namespace quillmere::ssh::detail
