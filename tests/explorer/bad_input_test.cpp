// Hostile names against the handlers and the real OpenSSH server of the
// harness: names that try to break the remote shell of the folder removal
// and the sudo move, names that try to break the HTML of the pages, and a
// download name that tries to inject a header. The remote host is this
// machine, so fixtures are made on disk as root and checked there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "explorer/apps.hpp"
#include "explorer/fake_request.hpp"
#include "explorer/support.hpp"
#include "internal/paths.hpp"
#include "internal/registry.hpp"
#include "internal/views.hpp"
#include "support/system.hpp"
#include "web/harness.hpp"
#include "web/render.hpp"

namespace quillmere::explorer {
namespace {

namespace fs = std::filesystem;
using test_support::env;
using test_support::file_text;
using testing::FakeRequest;

// Each try writes its own marker file: in the remote account's home (the
// shell's working folder), in /tmp and in the test's folder.
const std::vector<std::string>& shell_breakers() {
  static const std::vector<std::string> names = {
      "$(touch qm-pwned-1)",       "`touch qm-pwned-2`",     "'; touch qm-pwned-3; '",
      "a\"; touch qm-pwned-4; \"", "x; touch qm-pwned-5",    "x\ntouch qm-pwned-6",
      "$(touch${IFS}qm-pwned-7)",  "' `touch qm-pwned-8` '", "';touch qm-pwned-9;#",
  };
  return names;
}

class BadNames : public testing::HandlerTest {
 protected:
  void SetUp() override {
    start({"QM_SSH_PORT", "QM_SUDO_USER"});
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(work_as(env("QM_SUDO_USER"), "bad-names"));
    remove_markers();
  }

  void TearDown() override {
    HandlerTest::TearDown();
    remove_markers();
  }

  // The program's configuration over this test's profile store.
  web::ServerConfig server_config() { return make_server_config(profiles_); }

  std::vector<fs::path> marker_places() const { return {home_, fs::path("/tmp"), work_}; }
  void remove_markers() {
    for (const auto& place : marker_places())
      for (int i = 1; i <= 9; ++i) fs::remove(place / ("qm-pwned-" + std::to_string(i)));
  }
  void expect_no_marker() {
    for (const auto& place : marker_places())
      for (int i = 1; i <= 9; ++i)
        EXPECT_FALSE(fs::exists(place / ("qm-pwned-" + std::to_string(i))))
            << "a name ran a command: " << place / ("qm-pwned-" + std::to_string(i));
  }

  void connect_ok() {
    const auto a = connect(env("QM_SSH_PORT"), user_, env("QM_SUDO_PASSWORD"));
    ASSERT_EQ(a.status, 302) << a.context.dump();
  }
};

// The folder removal runs "rm -r -f" through the remote shell; a name is
// one quoted word there, so the folder goes and nothing else runs.
TEST_F(BadNames, FolderRemovalRunsNothingANameHolds) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  for (const auto& name : shell_breakers()) {
    SCOPED_TRACE(name);
    const fs::path folder = work_ / name;
    fs::create_directory(folder);
    own(folder);
    std::ofstream(folder / "inside") << "x";
    FakeRequest r(browser_, "POST");
    r.field("path", folder.string()).field("is_dir", "True");
    EXPECT_EQ(delete_view(r).status, 302);
    // The removal goes on remotely after the answer.
    for (int i = 0; i < 100 && fs::exists(folder); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(folder));
  }
  EXPECT_TRUE(fs::exists(work_));
  expect_no_marker();
}

// An upload into a folder only root may write ends in the sudo move, whose
// words pass through sudo's shell: the file arrives under its exact name.
TEST_F(BadNames, SudoMoveOfAnUploadRunsNothingANameHolds) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const fs::path rootonly = work_ / "rootonly";
  fs::create_directory(rootonly);  // owned by root, mode 755
  for (const auto& name : shell_breakers()) {
    SCOPED_TRACE(name);
    FakeRequest r(browser_, "POST");
    r.field("current_path", rootonly.string()).file("file", name, "content of " + name);
    EXPECT_EQ(upload_view(r).status, 302);
    EXPECT_EQ(file_text(rootonly / name), "content of " + name);
  }
  expect_no_marker();
}

// Page values are inserted escaped: a file named like mark-up shows as text
// in the listing and the editor, and so does a profile of that name on the
// connect page.
TEST_F(BadNames, MarkUpInNamesShowsEscapedOnEveryPage) {
  ASSERT_NO_FATAL_FAILURE(connect_ok());
  const std::string evil = "<img src=x onerror=alert(1)>";
  const std::string quoted = "\"'><svg onload=alert(2)>";
  for (const auto& name : {evil, quoted}) {
    std::ofstream(work_ / name) << "text";
    own(work_ / name);
  }
  const auto config = server_config();
  const auto render = [&](const web::Answer& a) {
    EXPECT_FALSE(a.page.empty()) << a.status << " " << a.body;
    nlohmann::json context = a.context;
    context["csrf_token"] = "t";
    context["csp_nonce"] = "n";
    auto html = web::render_page(config.pages.at(a.page), context, &config.pages);
    EXPECT_TRUE(html.has_value());
    return html.value_or("");
  };
  const auto expect_inert = [&](const std::string& html) {
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_EQ(html.find("<svg onload"), std::string::npos);
  };

  FakeRequest listing(browser_, "GET");
  listing.query_value("path", work_.string());
  const std::string html = render(explorer_view(listing));
  expect_inert(html);
  EXPECT_NE(html.find("&lt;img src"), std::string::npos) << "the name is not shown at all";

  for (const auto& name : {evil, quoted}) {
    FakeRequest edit(browser_, "GET");
    edit.query_value("path", (work_ / name).string());
    expect_inert(render(edit_view(edit)));
  }

  // A listing of a folder that is not there shows the path in its error.
  FakeRequest missing(browser_, "GET");
  missing.query_value("path", "/nowhere/" + evil);
  expect_inert(render(explorer_view(missing)));

  // The connect page lists saved profiles by name.
  ASSERT_TRUE(profiles_->save_profile(evil, "127.0.0.1", 22, quoted, "pw").ok());
  FakeRequest page(browser_, "GET");
  expect_inert(render(connect_view(page, *profiles_)));
}

// The real server in front of the real handlers, over plain sockets: a
// visitor that connects like the connect page does.
class ThroughServer : public BadNames {
 protected:
  void SetUp() override {
    BadNames::SetUp();
    if (IsSkipped()) return;
    server_ = web::testing::start_on_free_port(server_config());
    port_ = server_.port;
    ASSERT_NE(port_, 0);
    std::string page = get("/");
    token_ = between(page, "name=\"csrf_token\" value=\"", "\"");
    cookies_ = "quillmere_csrf=" + between(page, "Set-Cookie: quillmere_csrf=", ";");
    ASSERT_FALSE(token_.empty()) << page.substr(0, 500);
    std::string body = "csrf_token=" + token_ + "&host=127.0.0.1&port=" + env("QM_SSH_PORT") +
                       "&username=" + user_ +
                       "&password=" + encode_query_value(env("QM_SUDO_PASSWORD"));
    std::string answer =
        raw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + cookies_ +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 302") << answer.substr(0, 500);
    cookies_ += "; quillmere_session=" + between(answer, "Set-Cookie: quillmere_session=", ";");
  }
  void TearDown() override {
    // The session's connection lives in the process-wide registry.
    if (auto key = between(cookies_, "quillmere_session=", "\n"); !key.empty())
      unregister_connection(key);
    BadNames::TearDown();
  }

  static std::string between(const std::string& text, const std::string& before,
                             const std::string& after) {
    auto start = text.find(before);
    if (start == std::string::npos) return {};
    start += before.size();
    return text.substr(start, text.find(after, start) - start);
  }
  std::string raw(const std::string& request) { return web::testing::send_raw(port_, request); }
  std::string get(const std::string& target) {
    return raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
               (cookies_.empty() ? "" : "Cookie: " + cookies_ + "\r\n") + "\r\n");
  }

  web::testing::RunningServer server_;
  int port_ = 0;
  std::string token_, cookies_;
};

// A name with CR LF cannot go into Content-Disposition: the server answers
// its plain 500 instead, with no header of the name's making.
TEST_F(ThroughServer, DownloadNameCannotInjectAHeader) {
  const std::string name = "a\r\nSet-Cookie: x=y";
  std::ofstream(work_ / name) << "secret";
  own(work_ / name);
  std::string answer = get("/download/?path=" + encode_query_value((work_ / name).string()));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 500") << answer.substr(0, 500);
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  EXPECT_EQ(head.find("Set-Cookie: x="), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Disposition"), std::string::npos) << head;
  EXPECT_EQ(answer.find("secret"), std::string::npos);
  // An ordinary download still works on the same session.
  std::ofstream(work_ / "plain.txt") << "plain";
  own(work_ / "plain.txt");
  EXPECT_EQ(
      get("/download/?path=" + encode_query_value((work_ / "plain.txt").string())).substr(0, 12),
      "HTTP/1.1 200");
}

// Bodies that broke off or ended malformed change nothing remote: an upload
// without its closing boundary leaves no file (placed or staged) and claims
// no success, and an editor save cut inside "content" keeps the file.
TEST_F(ThroughServer, BrokenBodiesChangeNothingRemote) {
  const std::string name = "cut-" + std::to_string(getpid()) + ".bin";
  auto staged = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/tmp"))
      if (entry.path().filename().string().rfind(name + ".quillmere-", 0) == 0) ++count;
    return count;
  };
  auto post = [&](const std::string& target, const std::string& type, const std::string& body) {
    return raw("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " +
               cookies_ + "\r\nX-CSRF-Token: " + token_ + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string multipart = "multipart/form-data; boundary=QmCut";
  const std::string head =
      "--QmCut\r\nContent-Disposition: form-data; name=\"current_path\"\r\n\r\n" + work_.string() +
      "\r\n--QmCut\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"" +
      name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string data(60000, 'u');

  std::string answer = post("/upload/", multipart, head + data);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer.substr(0, 300);
  EXPECT_FALSE(fs::exists(work_ / name));
  EXPECT_EQ(staged(), 0);

  // The same upload whole is placed.
  answer = post("/upload/", multipart, head + data + "\r\n--QmCut--\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 302") << answer.substr(0, 300);
  EXPECT_EQ(file_text(work_ / name), data);

  // An editor save that breaks inside "content", or passes its bound.
  const std::string target = "/edit/?path=" + encode_query_value((work_ / name).string());
  const std::string form = "application/x-www-form-urlencoded";
  for (const std::string& body :
       {"csrf_token=" + token_ + "&content=new%20text%4",
        "csrf_token=" + token_ + "&content=" + std::string(2 * MAX_FILE_SIZE + 65 * 1024, 'x')}) {
    answer = post(target, form, body);
    EXPECT_NE(answer.substr(0, 12), "HTTP/1.1 302") << answer.substr(0, 300);
    EXPECT_TRUE(file_text(work_ / name) == data) << "the file was changed";
  }
  EXPECT_EQ(post(target, form, "csrf_token=" + token_ + "&content=whole").substr(0, 12),
            "HTTP/1.1 302");
  EXPECT_EQ(file_text(work_ / name), "whole");
}

// A GET carries no form: "GET /terminal/" with a command in its body runs
// nothing and answers the empty output.
TEST_F(ThroughServer, AGetToTheTerminalRunsNoCommandFromItsBody) {
  const fs::path marker = work_ / "ran";
  const std::string body = "command=" + encode_query_value("touch " + marker.string());
  std::string answer =
      raw("GET /terminal/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + cookies_ +
          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 300);
  EXPECT_NE(answer.find("{\"output\":\"\"}"), std::string::npos) << answer;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
}

// Listing paths a page would never send: each is a text the server lists
// as it is or shows the failure of, on the listing page, and serving goes on.
TEST_F(ThroughServer, HostileListingPathsAnswerTheListingPage) {
  const std::vector<std::string> paths = {
      "/tmp/../etc",
      work_.string() + "/%00x",     // libmicrohttpd cuts the value at the NUL
      work_.string() + "/%FF%FE",   // not UTF-8
      work_.string() + "/%0D%0Ax",  // CR LF inside a query value
      "/" + std::string(4000, 'n'),
      std::string(4000, '/'),
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.substr(0, 80));
    std::string answer = get("/explorer/?path=" + path);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 300);
    EXPECT_NE(answer.find("text/html"), std::string::npos);
  }
  EXPECT_EQ(get("/explorer/?path=" + encode_query_value(work_.string())).substr(0, 12),
            "HTTP/1.1 200");
}

}  // namespace
}  // namespace quillmere::explorer
