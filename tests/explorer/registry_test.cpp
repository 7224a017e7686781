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

}  // namespace
}  // namespace quillmere::explorer
