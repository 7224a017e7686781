// FileSession over an in-memory SFTP peer that answers every batch of
// requests in reverse order, with short reads: a listing still joins its
// batches in request order and a read still places every byte, which
// OpenSSH (answering in order) cannot show.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "internal/file_session_impl.hpp"
#include "sftp_peer.hpp"

namespace quillmere::ssh::detail {
namespace {

using testing::packet;
using testing::SftpPeer;
using testing::status;
using testing::str;
using testing::u32;
using testing::u64;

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
  // The size a STAT gives, where it is not the file's own (a file that
  // changes between its STAT and its READs).
  std::map<std::string, std::uint64_t> stat_sizes;
  // Paths of folders' names that are symbolic links (each to a folder).
  std::set<std::string> links;
  std::size_t batch = 50;
  std::size_t short_read = 20000;
};

// One request as the peer saw it: its type, the path or handle it names
// and the wake-up that brought it (its flight), counted from 0.
struct Asked {
  std::uint8_t type;
  std::string what;
  std::size_t flight;
};

// Answers every wake-up's requests from `tree`, back to front.
class ReversingPeer {
 public:
  explicit ReversingPeer(Tree tree)
      : tree_(std::move(tree)),
        peer_(std::make_shared<SftpPeer>(
            [this](const std::vector<std::string>& bodies) { return answer_all(bodies); })) {}

  const std::shared_ptr<SftpPeer>& peer() const { return peer_; }
  std::size_t batches_reversed() const { return reversed_; }
  // Wake-ups that brought READs: the round trips a read waited for.
  std::size_t read_flights() const { return read_flights_; }
  // Every request so far, in the order it came.
  std::vector<Asked> asked() const {
    std::lock_guard lock(asked_mutex_);
    return asked_;
  }

 private:
  std::string answer_all(const std::vector<std::string>& bodies) {
    // Answered in the order asked (a folder's batches follow each other),
    // sent back to front.
    std::vector<std::string> replies;
    bool reads = false;
    ++flights_;
    for (const auto& body : bodies) {
      reads = reads || static_cast<std::uint8_t>(body[0]) == sftp::FXP_READ;
      replies.push_back(answer(body));
    }
    if (reads) ++read_flights_;
    if (replies.size() > 1) ++reversed_;
    std::string stream;
    for (auto it = replies.rbegin(); it != replies.rend(); ++it) stream += *it;
    return stream;
  }

  std::string answer(const std::string& body) {
    Fields f{std::string_view(body).substr(1)};
    const auto type = static_cast<std::uint8_t>(body[0]);
    const std::uint32_t id = f.u32();
    {
      Fields named = f;
      std::lock_guard lock(asked_mutex_);
      asked_.push_back(Asked{type, named.rest.size() >= 4 ? named.str() : "", flights_ - 1});
    }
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
        for (std::size_t i = 0; i < n; ++i) {
          const std::string& name = names[next + i];
          out += str(name) + str("");
          out += tree_.links.contains(handle.substr(1) + "/" + name)
                     ? u32(sftp::ATTR_PERMISSIONS) + u32(0120777)
                     : u32(0);
        }
        next += n;
        return packet(out);
      }
      case sftp::FXP_FSTAT: {
        const std::string& data = tree_.files.at(f.str().substr(1));
        return packet("\x69" + u32(id) + u32(sftp::ATTR_SIZE) + u64(data.size()));
      }
      case sftp::FXP_STAT: {
        const std::string path = f.str();
        if (tree_.links.contains(path)) {
          return packet("\x69" + u32(id) + u32(sftp::ATTR_PERMISSIONS) + u32(040755));
        }
        if (!tree_.files.contains(path)) return status(id, sftp::FX_NO_SUCH_FILE);
        auto given = tree_.stat_sizes.find(path);
        const std::uint64_t size =
            given != tree_.stat_sizes.end() ? given->second : tree_.files.at(path).size();
        return packet("\x69" + u32(id) + u32(sftp::ATTR_SIZE) + u64(size));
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
  std::map<std::string, std::size_t> read_dirs_;  // peer thread only
  std::size_t flights_ = 0;                       // peer thread only
  std::atomic<std::size_t> reversed_{0};
  std::atomic<std::size_t> read_flights_{0};
  mutable std::mutex asked_mutex_;
  std::vector<Asked> asked_;
  const std::shared_ptr<SftpPeer> peer_;  // last: its thread starts at once
};

TEST(FileSessionOrder, ListingJoinsBatchesInRequestOrderWhateverOrderRepliesCome) {
  Tree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 320; ++i) names.push_back("entry" + std::to_string(1000 + i));
  tree.folders["/srv"] = names;
  ReversingPeer peer(tree);
  auto session = open_file_session(peer.peer(), peer.peer()->channel);
  ASSERT_TRUE(session.ok()) << session.error().text;

  auto listed = session.value()->list("/srv");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  std::vector<std::string> got;
  for (const auto& e : listed.value()) got.push_back(e.name);
  EXPECT_EQ(got, names);
  EXPECT_GT(peer.batches_reversed(), 0u);  // the READDIRs did come back reversed
  session.value()->close();
}

// The links a folder had when listed before are stat'ed in the flight of
// its first READDIRs, and their targets come from those stats; a likely
// link that is no longer one (or is gone) is left out, and a link not
// guessed is stat'ed once its name comes, as on a first listing.
TEST(FileSessionOrder, LikelyLinksAreStatedWithTheFirstReaddirsAndTheListingDecides) {
  struct Case {
    const char* what;
    std::vector<std::string> likely;
    std::set<std::string> stated_first;  // links stat'ed with the first READDIRs
  };
  const std::vector<Case> cases = {
      {"a first listing", {}, {}},
      {"both links known", {"e1150", "e1199"}, {"/srv/e1150", "/srv/e1199"}},
      {"one known, a file and a gone name guessed",
       {"e1199", "e1020", "gone", "e1199"},
       {"/srv/e1199"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("e" + std::to_string(1000 + i));
    tree.folders["/srv"] = names;
    tree.files["/srv/e1020"] = "";
    tree.links = {"/srv/e1150", "/srv/e1199"};  // in the fourth and last batch of 50
    ReversingPeer peer(tree);
    auto session = open_file_session(peer.peer(), peer.peer()->channel);
    ASSERT_TRUE(session.ok()) << session.error().text;

    auto listed = session.value()->list_with_link_targets(
        "/srv", c.likely, [](const std::string& name) { return "/srv/" + name; });
    ASSERT_TRUE(listed.ok()) << listed.error().text;
    EXPECT_EQ(listed.value().entries.size(), names.size());
    ASSERT_EQ(listed.value().link_targets.size(), 2u);
    for (const auto& target : listed.value().link_targets) {
      ASSERT_TRUE(target.ok()) << target.error().text;
      EXPECT_TRUE(target.value().is_dir());
    }

    const auto asked = peer.asked();
    const auto first_readdir = std::find_if(
        asked.begin(), asked.end(), [](const Asked& a) { return a.type == sftp::FXP_READDIR; });
    ASSERT_NE(first_readdir, asked.end());
    std::set<std::string> stated_first;
    std::map<std::string, int> stats;
    for (const auto& a : asked) {
      if (a.type != sftp::FXP_STAT) continue;
      ++stats[a.what];
      if (a.flight == first_readdir->flight && tree.links.contains(a.what)) {
        stated_first.insert(a.what);
      }
    }
    EXPECT_EQ(stated_first, c.stated_first);
    for (const auto& link : tree.links) EXPECT_EQ(stats[link], 1) << link;
    // The session goes on as before: the guesses' answers went nowhere.
    auto st = session.value()->stat("/srv/e1150");
    ASSERT_TRUE(st.ok()) << st.error().text;
    EXPECT_TRUE(st.value().is_dir());
    session.value()->close();
  }
}

TEST(FileSessionOrder, ReadPlacesEveryByteWhenRepliesComeReversedAndShort) {
  Tree tree;
  std::string data(300 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  tree.files["/srv/blob"] = data;
  ReversingPeer peer(tree);
  auto session = open_file_session(peer.peer(), peer.peer()->channel);
  ASSERT_TRUE(session.ok()) << session.error().text;

  auto read = session.value()->read_file("/srv/blob", data.size());
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read.value().size(), data.size());
  EXPECT_TRUE(read.value() == data);
  EXPECT_GT(peer.batches_reversed(), 0u);
  session.value()->close();
}

// A file read after a STAT: the READs end one at the STAT's size and ask
// one more there, so a file of that size comes whole, its end included, in
// one flight of READs whatever its size; a file that grew or shrank since
// its STAT is still read as it is now, and one grown past the limit is
// refused.
TEST(FileSessionOrder, ReadAfterStatTakesOneFlightAndFollowsAFileThatChanged) {
  struct Case {
    const char* what;
    std::size_t size;                   // the file's own
    std::optional<std::uint64_t> stat;  // what the STAT says, when not its size
    std::size_t limit;
    std::optional<std::size_t> flights;  // READ flights, where they are fixed
  };
  const std::vector<Case> cases = {
      {"empty", 0, {}, 1 << 20, 1},
      {"shorter than one READ", 10'000, {}, 1 << 20, 1},
      {"ending inside a READ", 100'000, {}, 1 << 20, 1},
      {"whole READs", 2 * 32 * 1024, {}, 1 << 20, 1},
      {"exactly the limit", 100'000, {}, 100'000, 1},
      {"grew after its STAT", 300'000, 10'000, 1 << 20, {}},
      {"shrank after its STAT", 10'000, 300'000, 1 << 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    tree.short_read = SIZE_MAX;
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    tree.files["/srv/blob"] = data;
    if (c.stat) tree.stat_sizes["/srv/blob"] = *c.stat;
    ReversingPeer peer(tree);
    auto session = open_file_session(peer.peer(), peer.peer()->channel);
    ASSERT_TRUE(session.ok()) << session.error().text;

    auto read = session.value()->read_file_within("/srv/blob", c.limit);
    ASSERT_TRUE(read.ok()) << read.error().text;
    ASSERT_TRUE(read.value().has_value());
    EXPECT_EQ(read.value()->size(), data.size());
    EXPECT_TRUE(*read.value() == data);
    if (c.flights) {
      EXPECT_EQ(peer.read_flights(), *c.flights);
    }
    session.value()->close();
  }
}

TEST(FileSessionOrder, ReadAfterStatRefusesAFileThatGrewPastTheLimit) {
  Tree tree;
  tree.short_read = SIZE_MAX;
  tree.files["/srv/blob"] = std::string(200'000, 'x');
  tree.stat_sizes["/srv/blob"] = 10'000;
  ReversingPeer peer(tree);
  auto session = open_file_session(peer.peer(), peer.peer()->channel);
  ASSERT_TRUE(session.ok()) << session.error().text;

  auto read = session.value()->read_file_within("/srv/blob", 100'000);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, base::ErrorKind::too_large);
  session.value()->close();
}

}  // namespace
}  // namespace quillmere::ssh::detail
