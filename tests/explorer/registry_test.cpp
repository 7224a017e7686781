// The registry's own bookkeeping, with entries that hold no connection.

#include "internal/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace quillmere::explorer {
namespace {

using Clock = ConnectionRegistry::Clock;

std::shared_ptr<ActiveConnection> entry() {
  return std::make_shared<ActiveConnection>(nullptr, "pw", "user", "host", 22);
}

// An entry no request used for MAX_IDLE_CONNECTION goes at the next login;
// one in use stays, however old.
TEST(ConnectionRegistry, EntriesIdleForTooLongGoAtTheNextLogin) {
  ConnectionRegistry registry;
  const auto start = Clock::now();
  registry.register_connection("abandoned", entry(), std::nullopt, start);
  registry.register_connection("in-use", entry(), std::nullopt, start);
  const auto later = start + MAX_IDLE_CONNECTION - std::chrono::minutes(1);
  ASSERT_TRUE(registry.find("in-use", later));
  registry.register_connection("new", entry(), std::nullopt, later + std::chrono::minutes(2));
  EXPECT_FALSE(registry.find("abandoned"));
  EXPECT_TRUE(registry.find("in-use"));
  EXPECT_TRUE(registry.find("new"));
  EXPECT_EQ(registry.size(), 2u);
}

// Two connects of one session at once: both came from its key; the later
// one's registration takes out the earlier one and that key's own entry.
TEST(ConnectionRegistry, TheOlderOfTwoConnectsOfOneSessionGoes) {
  ConnectionRegistry registry;
  registry.register_connection("session", entry());
  registry.register_connection("first", entry(), std::string("session"));
  registry.register_connection("other", entry(), std::string("elsewhere"));
  registry.register_connection("second", entry(), std::string("session"));
  EXPECT_FALSE(registry.find("session"));
  EXPECT_FALSE(registry.find("first"));
  EXPECT_TRUE(registry.find("second"));
  EXPECT_TRUE(registry.find("other"));
  EXPECT_EQ(registry.size(), 2u);
}

// The link names of a connection's recent folders: the last listing's
// names replace the earlier ones, a folder without links is dropped, and
// the folders used longest ago go first once either bound is passed.
TEST(RecentLinks, KeepsTheLatestNamesWithinItsBounds) {
  using Names = std::vector<std::string>;
  RecentLinks recent;
  EXPECT_EQ(recent.of("/a"), Names{});
  recent.remember("/a", {"x", "y"});
  recent.remember("/a", {"z"});
  EXPECT_EQ(recent.of("/a"), Names{"z"});
  recent.remember("/a", {});
  EXPECT_EQ(recent.of("/a"), Names{});

  for (std::size_t i = 0; i < MAX_RECENT_FOLDERS; ++i)
    recent.remember("/f" + std::to_string(i), {"l"});
  recent.of("/f0");  // used again: now the most recent
  recent.remember("/one more", {"l"});
  EXPECT_EQ(recent.of("/f0"), Names{"l"});
  EXPECT_EQ(recent.of("/f1"), Names{});  // the oldest
  EXPECT_EQ(recent.of("/f2"), Names{"l"});

  recent.remember("/big", Names(MAX_RECENT_LINKS + 10, "l"));
  EXPECT_EQ(recent.of("/big").size(), MAX_RECENT_LINKS);
  EXPECT_EQ(recent.of("/f0"), Names{});  // every other folder made room
  recent.remember("/small", {"s"});
  EXPECT_EQ(recent.of("/big"), Names{});
  EXPECT_EQ(recent.of("/small"), Names{"s"});
}

}  // namespace
}  // namespace quillmere::explorer
