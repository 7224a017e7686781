// The connect page's ways to log in, against the harness's servers
// (tests/support/with-servers): keyboard-interactive only, key only with
// its ssh-agent, hosts of ~/.ssh/config, and sudo after a key login.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "explorer/apps.hpp"
#include "explorer/fake_request.hpp"
#include "explorer/support.hpp"
#include "internal/presenters.hpp"
#include "internal/registry.hpp"
#include "internal/views.hpp"
#include "ssh/connection.hpp"
#include "support/one_time_code.hpp"
#include "support/system.hpp"
#include "web/render.hpp"

namespace quillmere::explorer {
namespace {

namespace fs = std::filesystem;
using test_support::env;
using test_support::file_text;
using testing::FakeRequest;
using testing::location;
using testing::write_file;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each test gets a HOME of its own (no ~/.ssh) and the harness's agent.
class LoginViews : public testing::HandlerTest {
 protected:
  // start() may mark the test as skipped, and that does not leave this function by itself, hence
  // the check. Returning there, before saved_home_ is filled, is also what tells TearDown that the
  // environment was not changed.
  void SetUp() override {
    start({"QM_KEYONLY_PORT", "QM_AGENT_SOCK"});
    if (IsSkipped()) return;
    fs::create_directories(scratch_ / "home");
    // The old value has to be read before the next line overrides HOME.
    saved_home_ = env("HOME");
    set_env("HOME", (scratch_ / "home").c_str());
    set_env("SSH_AUTH_SOCK", env("QM_AGENT_SOCK").c_str());
  }

  // The environment is set back once the connection's threads are gone.
  void TearDown() override {
    HandlerTest::TearDown();
    // Empty when SetUp returned early: HOME and the agent's socket were not touched, so there is
    // nothing to undo.
    if (saved_home_.empty()) return;
    set_env("HOME", saved_home_.c_str());
    set_env("SSH_AUTH_SOCK", nullptr);
  }

  // Changes one variable and fails the test if other threads run, as they could be reading the
  // environment meanwhile. ASSERT_TRUE leaves this helper alone, not its caller, so a test whose
  // change failed is marked as failed but runs on.
  static void set_env(const char* name, const char* value) {
    ASSERT_TRUE(test_support::set_env_before_threads(name, value))
        << test_support::thread_count() << " threads run";
  }

  // Sends the fields to the connect page as one form. Each call builds a new request, but all of
  // them share browser_, so a login made by one post is seen by the next request and by active().
  web::Answer post(const Fields& fields) {
    FakeRequest r(browser_, "POST");
    for (const auto& [k, v] : fields) r.field(k, v);
    return connect_view(r, *profiles_);
  }

  // The entry the last login registered.
  std::shared_ptr<ActiveConnection> active() {
    // Null until a login has given the browser a session key. Callers that look at more than the
    // pointer have to know that a login came first.
    return browser_.session_key ? ACTIVE_CONNECTIONS.find(*browser_.session_key) : nullptr;
  }

  // The page as the browser gets it.
  std::string html(const web::Answer& a) {
    // Renders the answer with the server's own set of pages, which also serves as the partials.
    // The token and the nonce go into a copy of the context, so the answer under test stays as the
    // view made it. When rendering gives no value the result is "", in which a search for an
    // expected text fails.
    const auto config = make_server_config(profiles_);
    nlohmann::json context = a.context;
    context["csrf_token"] = "t";
    context["csp_nonce"] = "n";
    return web::render_page(config.pages.at(a.page), context, &config.pages).value_or("");
  }

  std::string saved_home_;
};

// The SHA256 fingerprint of the first key in `file` (a public key or a
// known_hosts file), as ssh-keygen gives it; "" when it has none.
std::string sha256_fingerprint(const std::string& file) {
  std::string line;
  if (FILE* p = ::popen(("ssh-keygen -l -E sha256 -f " + file).c_str(), "r")) {
    char buffer[512];
    // One fgets reads one line, which is why a file with several keys gives the first. If
    // ssh-keygen prints nothing to its standard output, the line stays empty and so does the
    // result.
    if (std::fgets(buffer, sizeof buffer, p)) line = buffer;
    ::pclose(p);
  }
  // "256 SHA256:... comment (ED25519)"
  const auto start = line.find(' ');
  if (start == std::string::npos) return {};
  const auto end = line.find(' ', start + 1);
  // The second field lies between the first two spaces. For "256 SHA256:abc me (ED25519)" start is
  // 3 and end is 14, so 14 - 3 - 1 = 10 characters are taken from position 4: "SHA256:abc".
  // Without a second space the rest of the line is taken.
  return line.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

// Runs a table of forms through one browser. A case with an empty error must end in a redirect to
// the listing and a registered entry; the others must show exactly the given text on the connect
// page.
TEST_F(LoginViews, EachServerKindLogsInOrSaysWhyNot) {
  const std::string user = env("QM_PLAIN_USER");
  const std::string password = env("QM_PLAIN_PASSWORD");
  const std::string kbdint = env("QM_KBDINT_PORT");
  const std::string keyonly = env("QM_KEYONLY_PORT");
  struct Case {
    const char* what;
    Fields fields;
    std::string error;  // empty: logs in
  };
  // The first four cases depend on what the server offers, the last two on the form's own checks.
  // There "true" in lower case counts as no flag, so the empty password is missed; and with the
  // flag set, a host of one blank counts as none, though a missing password is accepted.
  const std::vector<Case> cases = {
      {"keyboard-interactive, right password",
       {{"host", "127.0.0.1"}, {"port", kbdint}, {"username", user}, {"password", password}},
       ""},
      {"keyboard-interactive, wrong password",
       {{"host", "127.0.0.1"}, {"port", kbdint}, {"username", user}, {"password", "wrong"}},
       "Authentication failed. Check your username and password."},
      {"key-only server, password alone",
       {{"host", "127.0.0.1"}, {"port", keyonly}, {"username", user}, {"password", password}},
       "The server accepts only: publickey. Tick \"Log in with my SSH keys\" or ask its "
       "administrator."},
      {"key-only server, keys, no password",
       {{"host", "127.0.0.1"},
        {"port", keyonly},
        {"username", user},
        {"password", ""},
        {"use_keys", "True"}},
       ""},
      {"a flag not exactly True is no flag",
       {{"host", "127.0.0.1"},
        {"port", keyonly},
        {"username", user},
        {"password", ""},
        {"use_keys", "true"}},
       "Host, username and password are required."},
      {"keys still need a host",
       {{"host", " "}, {"port", keyonly}, {"username", user}, {"use_keys", "True"}},
       "Host is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = post(c.fields);
    if (c.error.empty()) {
      EXPECT_EQ(location(a), "/explorer/") << a.context.dump();
      auto entry = active();
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->username, user);
      // Ends this login before the next case, so that its entry cannot pass for the one a later
      // login should register. The local entry pointer keeps the object alive meanwhile.
      entry->connection->close();
      unregister_connection(browser_.session_key);
    } else {
      // A case that logs in against expectation has no error in its context; value() then gives
      // "", which differs from the expected text and fails here.
      EXPECT_EQ(a.context.value("error", ""), c.error);
    }
  }
}

// Follows one profile name through three saves: without a password, with one, and without again.
// The file must carry the use_keys flag, while the password goes to the credential store and is
// there only after the save that had one typed.
TEST_F(LoginViews, ProfileWithKeysKeepsTheFlagAndAPasswordOnlyWhenTyped) {
  const std::string user = env("QM_SUDO_USER");
  // No password field here: the two variants below each add their own, and are otherwise the same
  // form.
  const Fields base = {{"host", "127.0.0.1"},
                       {"port", env("QM_KEYONLY_PORT")},
                       {"username", user},
                       {"use_keys", "True"},
                       {"profile_name", "keys"}};
  Fields no_password = base;
  no_password.emplace_back("password", "");
  ASSERT_EQ(location(post(no_password)), "/explorer/");
  // Parsed with ordered_json and compared as dumped text, so the order of the members counts too,
  // while the layout of the file does not. A password member in the file would also fail this.
  const auto file = nlohmann::ordered_json::parse(file_text(profiles_->file()));
  EXPECT_EQ(file.dump(), nlohmann::ordered_json::parse(
                             R"({"keys": {"host": "127.0.0.1", "port": )" + env("QM_KEYONLY_PORT") +
                             R"(, "username": ")" + user + R"(", "use_keys": true}})")
                             .dump());
  auto stored = credentials_->get("keys");
  ASSERT_TRUE(stored.ok());
  // Two separate facts: ok() says the store could be asked, and the missing value says that it
  // holds no password under this name.
  EXPECT_FALSE(stored.value());

  // The saved profile connects with keys in one click, and the page marks it.
  {
    FakeRequest r(browser_, "POST");
    r.field("action", "load_profile").field("profile_name", "keys");
    EXPECT_EQ(location(connect_view(r, *profiles_)), "/explorer/");
    EXPECT_TRUE(active()->use_keys);
    EXPECT_EQ(active()->password, "");
  }
  FakeRequest page(browser_, "GET");
  // The folder is fresh for this test and one name was saved, so the profile stands at index 0.
  EXPECT_EQ(connect_view(page, *profiles_).context["profiles"][0]["use_keys"], true);

  Fields with_password = base;
  with_password.emplace_back("password", env("QM_SUDO_PASSWORD"));
  ASSERT_EQ(location(post(with_password)), "/explorer/");
  stored = credentials_->get("keys");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), env("QM_SUDO_PASSWORD"));

  // Saved again with none typed: the earlier password does not come back.
  ASSERT_EQ(location(post(no_password)), "/explorer/");
  stored = credentials_->get("keys");
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored.value());
}

// Logs in twice with keys and downloads a file the account itself cannot read, so the download has
// to go through sudo. Without a typed password the answer is a failure saying that sudo needs one;
// with it the file's content arrives.
TEST_F(LoginViews, SudoStepAfterAKeyLoginTakesTheTypedPasswordOrAsksForIt) {
  const auto account = test_support::find_account(env("QM_SUDO_USER"));
  ASSERT_TRUE(account);
  // A file only root may read, in a folder of the account's own.
  const fs::path dir = fs::path(account->home) / ("login-views-" + std::to_string(getpid()));
  fs::create_directories(dir / "root-only");
  ASSERT_EQ(chown(dir.c_str(), account->uid, account->gid), 0);
  // The account owns the outer folder, but root-only stays with the user running the test, and
  // mode 0700 shuts the account out of it. Without this the plain read would work and sudo would
  // not be tried.
  ASSERT_EQ(chmod((dir / "root-only").c_str(), 0700), 0);
  write_file(dir / "root-only" / "secret.txt", "for root");
  const std::string path = (dir / "root-only" / "secret.txt").string();

  for (const std::string& password : {std::string(), env("QM_SUDO_PASSWORD")}) {
    SCOPED_TRACE(password.empty() ? "no password typed" : "password typed");
    ASSERT_EQ(location(post({{"host", "127.0.0.1"},
                             {"port", env("QM_KEYONLY_PORT")},
                             {"username", env("QM_SUDO_USER")},
                             {"password", password},
                             {"use_keys", "True"}})),
              "/explorer/");
    const auto a = get(download_view, path);
    if (password.empty()) {
      EXPECT_EQ(a.status, 500);
      EXPECT_NE(a.body.find(ssh::SUDO_NEEDS_PASSWORD), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, "for root");
    }
  }
  fs::remove_all(dir);
}

// The account's password is accepted first, then the page asks for a code. Both halves are tested:
// a wrong answer, which also uses up the token, and a right one, which completes the login.
TEST_F(LoginViews, OneTimeCodeIsAskedOnThePageAndAnswered) {
  if (env("QM_OTP_PORT").empty()) GTEST_SKIP() << "needs pam_oath and oathtool in the harness";
  const Fields login = {{"host", "127.0.0.1"},
                        {"port", env("QM_OTP_PORT")},
                        {"username", env("QM_PLAIN_USER")},
                        {"password", env("QM_PLAIN_PASSWORD")}};
  // Starts a login and returns the token of the question that comes back. It uses EXPECT checks,
  // because gtest's ASSERT macros need a function that returns nothing.
  const auto asked = [&] {
    const auto a = post(login);
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.context.contains("error")) << a.context.dump();
    const auto& q = a.context["question"];
    EXPECT_NE(q.value("prompt", "").find("One-time password"), std::string::npos) << q.dump();
    // The default is true on purpose: a question that lacks the member fails here just like one
    // that would show the typed code.
    EXPECT_EQ(q.value("echo", true), false);
    EXPECT_FALSE(browser_.session_key) << "no session before the answer";
    return q.value("token", "");
  };
  // The second form carries the token and the answer, but neither host nor password: the token
  // alone ties it to the login that is waiting.
  const auto answer = [&](const std::string& token, const std::string& text) {
    return post({{"action", "answer_login"}, {"login_token", token}, {"answer", text}});
  };

  const std::string first = asked();
  EXPECT_EQ(answer(first, "not-a-code").context.value("error", ""),
            "Authentication failed. Check your username and password.");
  // A token serves once.
  EXPECT_EQ(answer(first, "not-a-code").context.value("error", ""),
            "The login waited too long for the answer. Connect again.");

  const test_support::OneTimeCodeTurn turn;
  const auto done = answer(asked(), test_support::next_one_time_code());
  EXPECT_EQ(location(done), "/explorer/") << done.context.dump();
  ASSERT_TRUE(active());
  EXPECT_EQ(active()->username, env("QM_PLAIN_USER"));
  // The entry keeps the account's password, not the one-time code that was typed last.
  EXPECT_EQ(active()->password, env("QM_PLAIN_PASSWORD"));
}

// The first listing after a login uses up the server's banner. On the second the member is absent
// altogether, not merely empty.
TEST_F(LoginViews, BannerIsShownOnTheFirstListingOnly) {
  ASSERT_EQ(location(post({{"host", "127.0.0.1"},
                           {"port", env("QM_KBDINT_PORT")},
                           {"username", env("QM_PLAIN_USER")},
                           {"password", env("QM_PLAIN_PASSWORD")}})),
            "/explorer/");
  const auto first = get(explorer_view, "/");
  EXPECT_NE(first.context.value("banner", "").find(env("QM_BANNER")), std::string::npos)
      << first.context.dump();
  const auto second = get(explorer_view, "/");
  EXPECT_FALSE(second.context.contains("banner"));
}

// The first contact records the host's key whether or not the login then
// works, so a failed first login shows that key beside its error, as the
// listing does after a good one; the next attempt meets a known host.
TEST_F(LoginViews, FailedFirstLoginShowsTheHostKeyItRecorded) {
  const std::string fingerprint = sha256_fingerprint(env("QM_HOST_KEY_PUB"));
  // rfind with position 0 tests for a prefix. It stops the test when the fingerprint could not be
  // read, since an empty one would make the text searched for below meaningless.
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;

  const Fields wrong = {{"host", "127.0.0.1"},
                        {"port", env("QM_SSH_PORT")},
                        {"username", env("QM_PLAIN_USER")},
                        {"password", "not-the-password"}};
  const auto first = post(wrong);
  EXPECT_EQ(first.context.value("error", ""),
            "Authentication failed. Check your username and password.");
  const std::string page = html(first);
  // The position of the notice is where the next search starts, so the sentence with the
  // fingerprint must come after that id and not somewhere earlier on the page.
  const auto notice = page.find("id=\"host-key-notice\"");
  ASSERT_NE(notice, std::string::npos) << first.context.dump();
  EXPECT_NE(
      page.find("First connection to 127.0.0.1: its host key " + fingerprint + " (ssh-ed25519)",
                notice),
      std::string::npos)
      << page.substr(notice, 400);
  EXPECT_NE(page.find("id=\"error\""), std::string::npos);

  // The same wrong login again, in the same HOME. It must still fail, so the one thing that
  // changes is that the host key is now known and the notice is gone.
  const auto second = post(wrong);
  EXPECT_FALSE(second.context.value("error", "").empty());
  EXPECT_EQ(html(second).find("host-key-notice"), std::string::npos);
}

// A login asking for a one-time code after the password has met the host,
// and recorded its key, by the time the code is asked: a wrong code shows
// that key beside its error too.
TEST_F(LoginViews, FailedOneTimeCodeAtFirstContactShowsTheHostKeyItRecorded) {
  if (env("QM_OTP_PORT").empty()) GTEST_SKIP() << "needs pam_oath and oathtool in the harness";
  const auto asked = post({{"host", "127.0.0.1"},
                           {"port", env("QM_OTP_PORT")},
                           {"username", env("QM_PLAIN_USER")},
                           {"password", env("QM_PLAIN_PASSWORD")}});
  // The defaults turn an answer without a question into an empty token, so the ASSERT below can
  // print the context that came instead.
  const std::string token =
      asked.context.value("question", nlohmann::json::object()).value("token", "");
  ASSERT_FALSE(token.empty()) << asked.context.dump();
  // Read before the answer is posted, which shows that the key was recorded while the login was
  // still waiting. HOME started without known_hosts, so its first key is this server's.
  const std::string recorded =
      sha256_fingerprint((scratch_ / "home" / ".ssh" / "known_hosts").string());
  ASSERT_EQ(recorded.rfind("SHA256:", 0), 0u) << "no key recorded at the question: " << recorded;

  const auto failed =
      post({{"action", "answer_login"}, {"login_token", token}, {"answer", "not-a-code"}});
  EXPECT_EQ(failed.context.value("error", ""),
            "Authentication failed. Check your username and password.");
  const std::string page = html(failed);
  const auto notice = page.find("id=\"host-key-notice\"");
  ASSERT_NE(notice, std::string::npos) << failed.context.dump();
  EXPECT_NE(page.find("First connection to 127.0.0.1: its host key " + recorded + " (ssh-ed25519)",
                      notice),
            std::string::npos)
      << page.substr(notice, 400);
}

TEST_F(LoginViews, ConfigAliasesAreListedAndConnectWithKeys) {
  const fs::path config = scratch_ / "home" / ".ssh" / "config";
  fs::create_directories(config.parent_path());
  // The second block has a wildcard and a negated name. Neither is a host one could connect to, so
  // "lab" must be the one alias listed.
  write_file(config, "Host lab\n  HostName 127.0.0.1\n  Port " + env("QM_KEYONLY_PORT") +
                         "\n  User " + env("QM_PLAIN_USER") +
                         "\nHost *.internal !lab\n  User nobody\n");
  FakeRequest page(browser_, "GET");
  const auto a = connect_view(page, *profiles_);
  ASSERT_EQ(a.context["aliases"].size(), 1u) << a.context.dump();
  EXPECT_EQ(a.context["aliases"][0]["name"], "lab");

  // What the alias's button posts: the name alone, with keys.
  ASSERT_EQ(location(post({{"host", "lab"},
                           {"port", "22"},
                           {"username", ""},
                           {"password", ""},
                           {"use_keys", "True"}})),
            "/explorer/");
  EXPECT_EQ(active()->username, env("QM_PLAIN_USER"));
  // The link repeats the host and port as they were posted, "lab" and 22, not the HostName and
  // Port of the config. The username is different: the form left it empty, and the link carries
  // the one taken from the config.
  EXPECT_EQ(sign_in_again_url(*active()),
            "/?host=lab&port=22&username=" + env("QM_PLAIN_USER") + "&use_keys=True");
}

}  // namespace
}  // namespace quillmere::explorer
