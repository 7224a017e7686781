#pragma once
// What the handler tests share: their fixture (a browser, a profile store
// of the test's own, the remote account it works as), whole-file writes on
// the (local) remote host, a listing's rows read back, an answer's redirect
// target (the environment and file reads come from support/system.hpp).
// Helpers: any test thread; the fixture: the test's own.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "explorer/fake_request.hpp"
#include "explorer/profile.hpp"
#include "internal/paths.hpp"
#include "internal/registry.hpp"
#include "internal/views.hpp"
#include "support/system.hpp"
#include "web/http.hpp"

namespace quillmere::explorer::testing {

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A listing context's rows (in "listing_data") read back as one record per
// entry, under the keys of the listing's entries ("path" joined to the
// listed folder).
inline nlohmann::json listed_entries(const nlohmann::json& context) {
  nlohmann::json out = nlohmann::json::array();
  const auto data = nlohmann::json::parse(context.value("listing_data", "{}"));
  const std::string rows = data.value("rows", "");
  const std::string folder = data.value("path", "");
  std::vector<std::string> f;
  std::size_t start = 0;
  for (std::size_t slash; (slash = rows.find('/', start)) != std::string::npos; start = slash + 1)
    f.push_back(rows.substr(start, slash - start));
  for (std::size_t i = 0; i + LISTING_ROW_FIELDS <= f.size(); i += LISTING_ROW_FIELDS) {
    const int kind = std::stoi(f[i + 1]);
    out.push_back({{"name", f[i]},
                   {"path", join_path(folder, f[i])},
                   {"is_dir", (kind & 1) != 0},
                   {"is_symlink", (kind & 2) != 0},
                   {"size", std::stoull(f[i + 2])},
                   {"permissions", f[i + 3]},
                   {"uid", std::stoul(f[i + 4])},
                   {"gid", std::stoul(f[i + 5])},
                   {"mtime", std::stoll(f[i + 6])},
                   {"modified", f[i + 7]},
                   {"owner", f[i + 8]},
                   {"group", f[i + 9]}});
  }
  return out;
}

// The Location of a redirect; empty for any other answer.
inline std::string location(const web::Answer& a) {
  for (const auto& [k, v] : a.headers) {
    if (k == "Location") return v;
  }
  return "";
}

// `attempt()` (a connect), again while the server drops the connection
// before its handshake (test_support::dropped_before_handshake). Any other
// failure is the attempt's answer.
template <class Attempt>
web::Answer retrying_dropped_handshakes(Attempt attempt) {
  return test_support::retrying_while_dropped(attempt, [](const web::Answer& a) {
    return a.context.is_object() &&
           test_support::dropped_before_handshake(a.context.value("error", ""));
  });
}

// The handler tests' fixture: a browser with its session keys, and a
// profile store over an in-memory credential store in a scratch folder of
// the test's own; for a test that works as a remote account, the account
// and a fresh folder in its home. When the test ends the browser's session
// is unregistered (its connection closed) and both folders are removed.
class HandlerTest : public ::testing::Test {
 protected:
  // Skips the test unless each of `variables` is set (the harness sets
  // them); else makes the scratch folder, under QM_TEST_ROOT when set, and
  // the profile store. Requires: called from SetUp.
  void start(std::initializer_list<const char*> variables) {
    for (const char* variable : variables) {
      if (test_support::env(variable).empty())
        GTEST_SKIP() << "needs the test servers and accounts (run through make test as root; "
                     << variable << " is not set)";
    }
    const std::string root = test_support::env("QM_TEST_ROOT");
    scratch_ =
        (root.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(root)) /
        ("handlers-" + std::to_string(::getpid()) + "-" + test_name());
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
    credentials_ = make_memory_store();
    profiles_ =
        std::make_shared<ProfileStore>(scratch_ / "quillmere" / "profiles.json", *credentials_);
    browser_.store = &keys_;
  }

  // Works as the account `user`: its ids and home, and work_, a fresh
  // folder "<prefix>-<pid>-<test>" in that home owned by the account.
  void work_as(const std::string& user, const std::string& prefix) {
    user_ = user;
    const auto account = test_support::find_account(user_);
    ASSERT_TRUE(account) << "no account " << user_;
    uid_ = account->uid;
    gid_ = account->gid;
    home_ = account->home;
    work_ = home_ / (prefix + "-" + std::to_string(::getpid()) + "-" + test_name());
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
    own(work_);
  }

  void TearDown() override {
    unregister_connection(browser_.session_key);
    if (!work_.empty()) std::filesystem::remove_all(work_);
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // Gives `p` to the account the test works as.
  void own(const std::filesystem::path& p) { ASSERT_EQ(::lchown(p.c_str(), uid_, gid_), 0) << p; }

  // The connect form posted with a typed-in login.
  web::Answer connect(const std::string& port, const std::string& user,
                      const std::string& password) {
    return retrying_dropped_handshakes([&] {
      FakeRequest r(browser_, "POST");
      r.field("host", "127.0.0.1")
          .field("port", port)
          .field("username", user)
          .field("password", password);
      return connect_view(r, *profiles_);
    });
  }

  // A GET of `view` with the query value "path".
  web::Answer get(web::Answer (*view)(web::Request&), const std::string& path) {
    FakeRequest r(browser_, "GET");
    r.query_value("path", path);
    return view(r);
  }

  static std::string test_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::filesystem::path home_, work_, scratch_;
  std::unique_ptr<CredentialStore> credentials_;
  std::shared_ptr<ProfileStore> profiles_;  // over credentials_
  std::set<std::string> keys_;
  FakeBrowser browser_;
};

}  // namespace quillmere::explorer::testing
