// The handlers with the accounts real hosts have, against the harness's
// OpenSSH server: an sftp-only account in a chroot (no exec channel, no
// /tmp), a login shell whose start-up file prints, a password that has
// expired.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "explorer/fake_request.hpp"
#include "explorer/support.hpp"
#include "internal/registry.hpp"
#include "internal/views.hpp"
#include "support/system.hpp"

namespace quillmere::explorer {
namespace {

namespace fs = std::filesystem;
using test_support::env;
using test_support::file_text;
using testing::FakeRequest;
using testing::location;
using testing::write_file;

class Accounts : public testing::HandlerTest {
 protected:
  void SetUp() override { start({"QM_SSH_PORT", "QM_SFTP_ONLY_USER"}); }

  void connect_ok(const std::string& user, const std::string& password) {
    const auto a = connect(env("QM_SSH_PORT"), user, password);
    ASSERT_EQ(a.status, 302) << a.context.dump();
  }

  web::Answer listing(const std::string& path) { return get(explorer_view, path); }
};

// The chroot as the sftp-only account sees it: "/" is QM_SFTP_ONLY_ROOT,
// its own folder "/files", where each test works in a folder of its own
// (mine_, seen from here as files_): tests run side by side.
class SftpOnly : public Accounts {
 protected:
  void SetUp() override {
    Accounts::SetUp();
    if (IsSkipped()) return;
    root_ = env("QM_SFTP_ONLY_ROOT");
    const std::string name = "t" + std::to_string(::getpid());
    mine_ = "/files/" + name;
    files_ = root_ / "files" / name;
    const auto account = test_support::find_account(env("QM_SFTP_ONLY_USER"));
    ASSERT_TRUE(account);
    uid_ = account->uid;
    gid_ = account->gid;
    fs::create_directory(files_);
    own(files_);
    ASSERT_NO_FATAL_FAILURE(connect_ok(env("QM_SFTP_ONLY_USER"), env("QM_SFTP_ONLY_PASSWORD")));
  }
  void TearDown() override {
    if (!files_.empty()) fs::remove_all(files_);
    Accounts::TearDown();
  }
  fs::path root_, files_;
  std::string mine_;
};

TEST_F(SftpOnly, HomeIsTheFolderTheFileServiceStartsIn) {
  const auto a = listing("/files");
  ASSERT_FALSE(a.context.contains("error")) << a.context.dump();
  EXPECT_EQ(a.context.value("home_directory", ""), "/files");
}

// No /tmp in the chroot: the file is staged beside its target, then renamed
// into place with the mode a new file gets there; what the page's script
// is told names the real cause when an upload cannot arrive.
TEST_F(SftpOnly, UploadsAreStagedBesideTheirTarget) {
  const auto upload = [&](const std::string& folder, const std::string& name,
                          const std::string& bytes) {
    FakeRequest r(browser_, "POST");
    r.field("current_path", folder).field("answer", "json").file("file", name, bytes);
    return upload_view(r);
  };
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 1);
  const auto placed = upload(mine_, "report.bin", big);
  EXPECT_EQ(placed.body, R"({"placed":true})");
  EXPECT_EQ(file_text(files_ / "report.bin"), big);
  struct stat st {};
  ASSERT_EQ(::stat((files_ / "report.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << st.st_mode;  // internal-sftp's umask 022
  // Nothing of the staging or the mode probe is left beside it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(files_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"report.bin"});

  // The chroot's root is root's: the reason is the server's refusal there.
  const auto refused = upload("/", "nope.txt", "x");
  EXPECT_EQ(
      refused.body,
      R"({"error":"Cannot open the temporary copy of /nope.txt for writing: Permission denied"})");
  EXPECT_FALSE(fs::exists(root_ / "nope.txt"));
}

TEST_F(SftpOnly, TheTerminalSaysTheAccountTransfersFilesOnly) {
  for (const char* line : {"ls", "systemctl status"}) {  // plain, and through sudo
    FakeRequest r(browser_, "POST");
    r.field("command", line);
    const auto a = terminal_view(r);
    ASSERT_EQ(a.status, 200);
    const std::string output = nlohmann::json::parse(a.body).value("output", "");
    EXPECT_EQ(output.rfind("This account may only transfer files", 0), 0u)
        << line << ": " << output;
  }
}

// No command runs for the account: the folder goes through SFTP alone, and
// a link inside it goes without what it points at.
TEST_F(SftpOnly, AFolderIsDeletedThroughTheFileService) {
  for (const char* d : {"tree", "tree/sub", "tree/sub/deeper", "tree/empty", "keep"}) {
    fs::create_directory(files_ / d);
    own(files_ / d);
  }
  for (const char* f : {"tree/a", "tree/sub/b", "tree/sub/deeper/c", "keep/k"}) {
    write_file(files_ / f, f);
    own(files_ / f);
  }
  fs::create_directory_symlink(mine_ + "/keep", files_ / "tree" / "to-keep");
  fs::create_symlink(mine_ + "/keep/k", files_ / "tree" / "sub" / "to-k");
  FakeRequest r(browser_, "POST");
  r.field("path", mine_ + "/tree").field("is_dir", "True");
  EXPECT_EQ(location(delete_view(r)), listing_url(mine_));
  EXPECT_FALSE(fs::exists(files_ / "tree"));
  EXPECT_EQ(file_text(files_ / "keep" / "k"), "keep/k");
}

TEST_F(Accounts, AGreetingOfTheLoginShellIsQuotedOnTheListing) {
  ASSERT_NO_FATAL_FAILURE(connect_ok(env("QM_CHATTY_USER"), env("QM_CHATTY_PASSWORD")));
  const auto a = listing("/");
  EXPECT_EQ(a.context.value("error", ""),
            "The remote shell printed \"" + env("QM_CHATTY_GREETING") +
                "\" before the file service started; remove output from your shell's start-up "
                "files for non-interactive logins.");
}

// An account of the test's own whose password must be changed at the next
// login (chage -d 0); removed with its home at the end.
class ExpiredAccount {
 public:
  ExpiredAccount() : name_("qme-" + std::to_string(getpid())), password_("E" + name_ + "x9") {
    const std::string made = "useradd -m -s /bin/bash " + name_ + " && echo '" + name_ + ":" +
                             password_ + "' | chpasswd && chage -d 0 " + name_;
    ok_ = std::system(made.c_str()) == 0;
  }
  ~ExpiredAccount() {
    (void)std::system(
        ("pkill -KILL -u " + name_ + " ; userdel -r " + name_ + " >/dev/null 2>&1").c_str());
  }
  ExpiredAccount(const ExpiredAccount&) = delete;
  ExpiredAccount& operator=(const ExpiredAccount&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_, password_;
  bool ok_ = false;
};

TEST_F(Accounts, AnExpiredPasswordIsTheListingsReason) {
  ExpiredAccount account;
  ASSERT_TRUE(account.ok());
  ASSERT_NO_FATAL_FAILURE(connect_ok(account.name(), account.password()));
  // PAM's words, which sshd sends at login and sftp shows as well.
  EXPECT_EQ(listing("/").context.value("error", ""),
            "The file server ended the session: You are required to change your password "
            "immediately (administrator enforced).");
}

}  // namespace
}  // namespace quillmere::explorer
