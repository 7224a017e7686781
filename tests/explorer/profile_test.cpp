// Tests of the profile store: the file's exact bytes, the order and replace
// rules of save and remove, damaged files, failures of the disk and of the
// credential store, concurrent saves, and the real Secret Service of the
// test harness (skipped without DBUS_SESSION_BUS_ADDRESS).

#include "explorer/profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "support/system.hpp"

namespace quillmere::explorer {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Makes a fresh folder under QM_TEST_ROOT, or under the system's temporary folder when that is
// unset or empty. mkdtemp writes the chosen name over the X characters in pattern itself, which is
// why pattern is what gets returned. On failure the test is marked as failed and the path is
// empty.
fs::path make_temp_dir() {
  const char* root = std::getenv("QM_TEST_ROOT");
  std::string pattern =
      (root != nullptr && *root != '\0' ? std::string(root) : fs::temp_directory_path().string()) +
      "/profile-test.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  return pattern;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps CR and LF as given, and the unnamed stream is closed at the end of the
  // statement, so the bytes are in the file before the caller reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The lines joined with LF, with no line break after the last.
std::string lines(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* part : parts) {
    // The break goes before every part but the first: "{" and "}" give "{", LF, "}". That matches
    // the store's files, which end without a line break.
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

bool pure_ascii(const std::string& bytes) {
  // The cast matters where char is signed: byte 0xC3 would be -61 there and would pass for ASCII.
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The names come in the order of the file, because ordered_json keeps members as they were
// inserted. The tests on order depend on this.
std::vector<std::string> names_of(const json& profiles) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : profiles.items()) names.push_back(name);
  return names;
}

// ---------------------------------------------------------------------------
// The file's bytes.

struct LayoutCase {
  // Becomes part of the test's name through the function at the end of the instantiation, so it
  // may hold letters, digits and underscores only, and must differ from case to case.
  const char* label;
  const char* set;  // the profile set, as any JSON text
  std::string file;
};

class SerializeProfiles : public ::testing::TestWithParam<LayoutCase> {};

// Checks three things for each case: the set gives exactly the expected bytes, those bytes read
// back as the same set, and a file already in this layout is written again without a change.
TEST_P(SerializeProfiles, WritesTheFileLayoutByteForByte) {
  const LayoutCase& c = GetParam();
  const json set = json::parse(c.set);
  const std::string written = serialize_profiles(set);
  EXPECT_EQ(written, c.file);
  EXPECT_TRUE(pure_ascii(written));
  // What is written reads back as the same set, in the same order.
  EXPECT_EQ(json::parse(written), set);
  EXPECT_EQ(serialize_profiles(json::parse(c.file)), c.file);
}

// Characters beyond U+FFFF need two escapes. For U+1F600, 0x1F600 - 0x10000 = 0xF600; its upper
// ten bits 0x3D give d83d and its lower ten 0x200 give de00. Delete is escaped although it is
// ASCII, and slashes are not. The number 9007199254740993 is 2^53 + 1, which a double cannot hold,
// so it shows that integers are not passed through floating point.
INSTANTIATE_TEST_SUITE_P(
    Layout, SerializeProfiles,
    ::testing::Values(
        LayoutCase{"one_profile",
                   R"({"default":{"host":"127.0.0.1","port":22,"username":"admin"}})",
                   lines({"{", "  \"default\": {", "    \"host\": \"127.0.0.1\",",
                          "    \"port\": 22,", "    \"username\": \"admin\"", "  }", "}"})},
        LayoutCase{"empty_set", "{}", "{}"},
        LayoutCase{
            "file_order_kept",
            R"({"zeta":{"host":"z","port":2222,"username":"root"},)"
            R"("alpha":{"host":"a","port":0,"username":""}})",
            lines({"{", "  \"zeta\": {", "    \"host\": \"z\",", "    \"port\": 2222,",
                   "    \"username\": \"root\"", "  },", "  \"alpha\": {", "    \"host\": \"a\",",
                   "    \"port\": 0,", "    \"username\": \"\"", "  }", "}"})},
        LayoutCase{
            "non_ascii_as_lower_case_escapes",
            R"({"Büro 😀":{"host":"例え.jp","port":22,"username":"ÿ\u0080\uffff\udbff\udfff"}})",
            lines({"{", "  \"B\\u00fcro \\ud83d\\ude00\": {",
                   "    \"host\": \"\\u4f8b\\u3048.jp\",", "    \"port\": 22,",
                   "    \"username\": \"\\u00ff\\u0080\\uffff\\udbff\\udfff\"", "  }", "}"})},
        LayoutCase{
            "quotes_backslashes_and_slashes",
            R"({"a\"b\\c/d":{"host":"\\\\server\\share","port":22,"username":"\"q\""}})",
            lines({"{", "  \"a\\\"b\\\\c/d\": {", "    \"host\": \"\\\\\\\\server\\\\share\",",
                   "    \"port\": 22,", "    \"username\": \"\\\"q\\\"\"", "  }", "}"})},
        LayoutCase{
            "control_characters_and_delete",
            R"({"c":{"host":"\n\r\t\b\f","port":22,"username":"\u0000\u0001\u001f\u007f ~"}})",
            lines({"{", "  \"c\": {", "    \"host\": \"\\n\\r\\t\\b\\f\",", "    \"port\": 22,",
                   "    \"username\": \"\\u0000\\u0001\\u001f\\u007f ~\"", "  }", "}"})},
        LayoutCase{"unknown_members_carried_along",
                   R"({"p":{"host":"h","port":22,"username":"u","password":"legacy",)"
                   R"("extra":{"note":"x","list":[1,"two",null,true,false],"none":{},"empty":[]},)"
                   R"("neg":-3,"big":9007199254740993,"ratio":1.5}})",
                   lines({"{",
                          "  \"p\": {",
                          "    \"host\": \"h\",",
                          "    \"port\": 22,",
                          "    \"username\": \"u\",",
                          "    \"password\": \"legacy\",",
                          "    \"extra\": {",
                          "      \"note\": \"x\",",
                          "      \"list\": [",
                          "        1,",
                          "        \"two\",",
                          "        null,",
                          "        true,",
                          "        false",
                          "      ],",
                          "      \"none\": {},",
                          "      \"empty\": []",
                          "    },",
                          "    \"neg\": -3,",
                          "    \"big\": 9007199254740993,",
                          "    \"ratio\": 1.5",
                          "  }",
                          "}"})},
        LayoutCase{"entries_that_are_not_objects",
                   R"({"text":"plain","list":[1,[]],"zero":0,"nil":null,"empty":{},"port":"22"})",
                   lines({"{", "  \"text\": \"plain\",", "  \"list\": [", "    1,", "    []",
                          "  ],", "  \"zero\": 0,", "  \"nil\": null,", "  \"empty\": {},",
                          "  \"port\": \"22\"", "}"})}),
    [](const auto& info) { return std::string(info.param.label); });

// A non-empty APPDATA wins, then an absolute XDG_CONFIG_HOME, then .config in HOME. An empty
// variable counts the same as an unset one.
TEST(ProfilesFilePath, AppdataWhenSetElseTheUsersConfigFolder) {
  struct Case {
    const char* appdata;  // nullptr: unset
    const char* xdg_config_home;
    const char* home;
    fs::path want;
  };
  const Case cases[] = {
      {"/data/roaming", "/xdg", "/home/me", "/data/roaming/quillmere/profiles.json"},
      {"", "/xdg", "/home/me", "/xdg/quillmere/profiles.json"},
      {nullptr, "/xdg", "/home/me", "/xdg/quillmere/profiles.json"},
      {nullptr, nullptr, "/home/me", "/home/me/.config/quillmere/profiles.json"},
      {nullptr, "", "/home/me", "/home/me/.config/quillmere/profiles.json"},
      // A relative XDG_CONFIG_HOME is not valid and is ignored.
      {nullptr, "relative/cfg", "/home/me", "/home/me/.config/quillmere/profiles.json"},
  };
  // The values are copied, since a pointer from getenv may not outlive a change to the
  // environment. The optional keeps "unset" apart from "empty", so that each variable can be put
  // back just as it was.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  using test_support::set_env_before_threads;
  for (const auto& c : cases) {
    // All three are set for every case, so that nothing is left over from the case before; a null
    // value unsets the variable.
    ASSERT_TRUE(set_env_before_threads("APPDATA", c.appdata) &&
                set_env_before_threads("XDG_CONFIG_HOME", c.xdg_config_home) &&
                set_env_before_threads("HOME", c.home))
        << "threads run already";
    EXPECT_EQ(profiles_file_path(), c.want)
        << "APPDATA=" << (c.appdata ? c.appdata : "(unset)")
        << " XDG_CONFIG_HOME=" << (c.xdg_config_home ? c.xdg_config_home : "(unset)");
  }
  for (const auto& [name, value] : saved)
    EXPECT_TRUE(set_env_before_threads(name, value ? value->c_str() : nullptr));
}

// ---------------------------------------------------------------------------
// The store, on a file in a fresh folder.

// A memory store that counts its calls and can be made to fail.
class RecordingStore : public CredentialStore {
 public:
  base::Result<void> put(const std::string& account, const std::string& secret) override {
    // Counted before the failure check, so a refused call counts as well. A count of 0 therefore
    // means that the store was not even asked.
    ++calls;
    if (failure) return base::Error{base::ErrorKind::other, *failure};
    return inner_->put(account, secret);
  }
  base::Result<std::optional<std::string>> get(const std::string& account) override {
    ++calls;
    if (failure) return base::Error{base::ErrorKind::other, *failure};
    return inner_->get(account);
  }
  base::Result<void> erase(const std::string& account) override {
    ++calls;
    if (failure) return base::Error{base::ErrorKind::other, *failure};
    return inner_->erase(account);
  }

  // Looks at the inner store directly: it is not counted and it still works while failure is set,
  // so tests can inspect the passwords without disturbing what they measure. A failed lookup reads
  // as no secret.
  std::optional<std::string> secret(const std::string& account) {
    auto r = inner_->get(account);
    return r.ok() ? r.value() : std::nullopt;
  }

  // Atomic because the test with concurrent saves reaches this store from several threads.
  std::atomic<int> calls{0};
  // While set, put, get and erase return this text as an error of kind other and leave the inner
  // store alone.
  std::optional<std::string> failure;

 private:
  std::unique_ptr<CredentialStore> inner_ = make_memory_store();
};

class ProfileStoreTest : public ::testing::Test {
 protected:
  // Runs for failed tests too, so the folder does not stay behind when an ASSERT ends the test
  // early.
  ~ProfileStoreTest() override { fs::remove_all(root_); }

  void save(const std::string& name, const std::string& host, long long port,
            const std::string& user, const std::string& password) {
    auto r = store_.save_profile(name, host, port, user, password);
    ASSERT_TRUE(r.ok()) << r.error().text;
  }

  // Returns a null value when the file cannot be loaded, with the failure already recorded. A
  // comparison with the expected profiles then fails as well.
  json load() {
    auto r = store_.load_profiles();
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? r.value() : json();
  }

  // The order of these members matters, as they are initialised from top to bottom: file_ is built
  // from root_, and store_ is given both file_ and credentials_. The store works on this very
  // credentials_ object, so the tests can see its calls and switch its failures on.
  const fs::path root_ = make_temp_dir();
  const fs::path file_ = root_ / "appdata" / "quillmere" / "profiles.json";
  RecordingStore credentials_;
  ProfileStore store_{file_, credentials_};
};

TEST_F(ProfileStoreTest, FirstSaveCreatesFolderAndFile) {
  // A missing file reads as an empty set, and reading alone must not create the folder; that is
  // left to the first save.
  EXPECT_EQ(load(), json::object());
  EXPECT_FALSE(fs::exists(file_.parent_path()));

  save("default", "127.0.0.1", 22, "admin", "s3cret");

  EXPECT_EQ(test_support::file_text(file_),
            lines({"{", "  \"default\": {", "    \"host\": \"127.0.0.1\",", "    \"port\": 22,",
                   "    \"username\": \"admin\"", "  }", "}"}));
  EXPECT_EQ(credentials_.secret("default"), "s3cret");
  // Nothing but the profile file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(ProfileStoreTest, NewNamesGoLastAndSavedNamesKeepTheirPlace) {
  save("b", "host-b", 22, "ub", "pb");
  save("a", "host-a", 2200, "ua", "pa");
  EXPECT_EQ(names_of(load()), (std::vector<std::string>{"b", "a"}));

  // Saving a held name changes its entry where it stands. If it were removed and added again, the
  // order would become a, b.
  save("b", "other-host", 23, "ub2", "pb2");
  const json profiles = load();
  EXPECT_EQ(names_of(profiles), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(profiles["b"], json::parse(R"({"host":"other-host","port":23,"username":"ub2"})"));
  EXPECT_EQ(credentials_.secret("b"), "pb2");
}

// The saved entry is built anew, so its old note and the password left in the file are gone, and
// the new password is in the credential store. Entries under other names are carried over as they
// are, including one that is a plain string.
TEST_F(ProfileStoreTest, SavingAgainReplacesTheEntryWholeAndKeepsOthersUnknownMembers) {
  write_bytes(
      file_, R"({"old": {"host": "h", "port": 22, "username": "u", "password": "legacy", "note": 1},
                         "keep": {"host": "k", "port": 22, "username": "k", "note": [1, {}]},
                         "odd": "not an entry"})");
  save("old", "h2", 22, "u2", "fresh");

  EXPECT_EQ(test_support::file_text(file_),
            lines({"{", "  \"old\": {", "    \"host\": \"h2\",", "    \"port\": 22,",
                   "    \"username\": \"u2\"", "  },", "  \"keep\": {", "    \"host\": \"k\",",
                   "    \"port\": 22,", "    \"username\": \"k\",", "    \"note\": [", "      1,",
                   "      {}", "    ]", "  },", "  \"odd\": \"not an entry\"", "}"}));
  EXPECT_EQ(credentials_.secret("old"), "fresh");
}

TEST_F(ProfileStoreTest, NonAsciiTextsAreEscapedAndReadBackUnchanged) {
  const std::string name = "Büro 😀", host = "例え.jp", user = "Jürgen";
  save(name, host, 22, user, "pässwört");

  EXPECT_TRUE(pure_ascii(test_support::file_text(file_)));
  const json profiles = load();
  ASSERT_TRUE(profiles.contains(name));
  EXPECT_EQ(profiles[name]["host"], host);
  EXPECT_EQ(profiles[name]["username"], user);
  EXPECT_EQ(credentials_.secret(name), "pässwört");
}

TEST_F(ProfileStoreTest, TextsThatAreNotUtf8AreRefusedBeforeAnythingIsTouched) {
  save("keep", "h", 22, "u", "p");
  const std::string before = test_support::file_text(file_);
  // The save above made calls of its own. Starting again from 0 lets the last check show that the
  // refused save made none.
  credentials_.calls = 0;

  // The byte ff cannot occur in UTF-8, so the name has no valid form in JSON.
  auto r = store_.save_profile("bad\xff", "h", 22, "u", "p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::bad_input);
  EXPECT_EQ(test_support::file_text(file_), before);
  EXPECT_EQ(credentials_.calls, 0);
}

TEST_F(ProfileStoreTest, AcceptsAnyLineEnding) {
  const std::string lf = lines({"{", "  \"a\": {", "    \"host\": \"h\",", "    \"port\": 22,",
                                "    \"username\": \"u\"", "  },", "  \"b\": {}", "}"});
  for (const char* ending : {"\r\n", "\r"}) {
    std::string text;
    // Replaces each LF of the text by the ending under test, so the two files differ from the
    // plain one in nothing else. A lone CR also counts as white space in JSON.
    for (char c : lf) text += c == '\n' ? std::string(ending) : std::string(1, c);
    write_bytes(file_, text);
    EXPECT_EQ(load(), json::parse(lf)) << "ending of " << std::strlen(ending) << " bytes";
  }
}

// The file stays, holding an empty object; it is not deleted along with its last profile.
TEST_F(ProfileStoreTest, RemovingTheLastProfileLeavesAnEmptyObject) {
  save("only", "h", 22, "u", "p");
  auto r = store_.remove_profile("only");
  ASSERT_TRUE(r.ok()) << r.error().text;

  EXPECT_EQ(test_support::file_text(file_), "{}");
  EXPECT_EQ(credentials_.secret("only"), std::nullopt);
}

TEST_F(ProfileStoreTest, RemovingOneProfileKeepsTheOthersInOrder) {
  save("c", "hc", 22, "u", "pc");
  save("b", "hb", 22, "u", "pb");
  save("a", "ha", 22, "u", "pa");
  ASSERT_TRUE(store_.remove_profile("b").ok());

  EXPECT_EQ(names_of(load()), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(credentials_.secret("b"), std::nullopt);
  EXPECT_EQ(credentials_.secret("a"), "pa");
}

// Names are compared exactly: another case or a blank at either end makes a different name.
// Removing one that is not held is a success that neither rewrites the file nor asks the
// credential store.
TEST_F(ProfileStoreTest, RemovingANameNotHeldChangesNothing) {
  // Hand-written layout, so that any rewrite would show.
  const std::string text = "{ \"default\" :{\"host\":\"h\",\"port\":22,\"username\":\"u\"}}\r\n";
  write_bytes(file_, text);
  // A password under a name the file lacks. It must survive, which shows that the file decides
  // whether there is anything to remove.
  ASSERT_TRUE(credentials_.put("Default", "kept").ok());
  credentials_.calls = 0;

  for (const char* name : {"Default", " default", "default ", ""}) {
    auto r = store_.remove_profile(name);
    EXPECT_TRUE(r.ok()) << name;
  }
  EXPECT_EQ(test_support::file_text(file_), text);
  EXPECT_EQ(credentials_.calls, 0);
  EXPECT_EQ(credentials_.secret("Default"), "kept");

  // Without a file there is nothing to remove, and no file is made.
  fs::remove(file_);
  EXPECT_TRUE(store_.remove_profile("default").ok());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ProfileStoreTest, DamagedFileStaysByteForByteThroughSaveAndRemove) {
  struct Damage {
    const char* label;
    std::string bytes;
    const char* text;  // part of the failure's text
  };
  // The first five do not parse. The last two are valid JSON but not an object, and there the
  // failure's text names the type that was found.
  const std::vector<Damage> damages = {
      {"empty file", "", "parse error"},
      {"cut short", R"({"a": {"host": "h",)", "parse error"},
      {"trailing comma", R"({"a": {"host": "h",}})", "parse error"},
      {"not json", "host=h\nport=22\n", "parse error"},
      {"broken utf-8", "{\"a\xff\": {}}", "parse error"},
      {"array at top", R"([{"host": "h"}])", "array"},
      {"text at top", R"("profiles")", "string"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.label);
    write_bytes(file_, d.bytes);
    // Set back for each damage, so that the check below covers this round's save and remove
    // together.
    credentials_.calls = 0;

    auto loaded = store_.load_profiles();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind, base::ErrorKind::bad_input);
    EXPECT_THAT(loaded.error().text, HasSubstr(d.text));

    auto saved = store_.save_profile("a", "h", 22, "u", "p");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, base::ErrorKind::bad_input);
    auto removed = store_.remove_profile("a");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind, base::ErrorKind::bad_input);

    EXPECT_EQ(test_support::file_text(file_), d.bytes);
    EXPECT_EQ(credentials_.calls, 0);
    // The folder holds one entry, so the refused calls left no temporary file either.
    EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
              1);
  }
}

TEST_F(ProfileStoreTest, UnreadableFileIsAnOsFailure) {
  // A folder where the file belongs cannot be read as a file, even by root.
  fs::create_directories(file_);
  auto loaded = store_.load_profiles();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, base::ErrorKind::os);
  // Both calls run while the list is built, before the loop body first executes. Each must fail
  // when it reads the old file, which comes before the credential store is used, as the count of 0
  // below confirms.
  for (const auto& r : {store_.save_profile("a", "h", 22, "u", "p"), store_.remove_profile("a")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, base::ErrorKind::os);
    EXPECT_THAT(r.error().text, HasSubstr(file_.string()));
  }
  EXPECT_EQ(credentials_.calls, 0);
}

// A profile file is read up to PROFILES_FILE_MAX_BYTES and never waited
// on: one past the bound is refused with a text naming file and bound, and
// a FIFO in its place fails at once (a writer that would release a blocked
// open comes only after a few seconds). Neither is written over.
TEST_F(ProfileStoreTest, OversizedOrNotRegularFileIsRefusedWithoutReadingItWhole) {
  // The host alone fills the bound, and the text around it takes the file past it. The JSON is
  // valid, so its size is the one reason to refuse it.
  std::string big = "{\"big\": {\"host\": \"";
  big.append(PROFILES_FILE_MAX_BYTES, 'h');
  big += "\", \"port\": 22, \"username\": \"u\"}}";
  write_bytes(file_, big);
  auto loaded = store_.load_profiles();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, base::ErrorKind::too_large);
  EXPECT_THAT(loaded.error().text, HasSubstr(file_.string()));
  EXPECT_THAT(loaded.error().text, HasSubstr(std::to_string(PROFILES_FILE_MAX_BYTES) + " bytes"));
  EXPECT_FALSE(store_.save_profile("a", "h", 22, "u", "p").ok());
  EXPECT_EQ(test_support::file_text(file_), big);

  fs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  // The load runs inside the helper, which returns how long it took. A load that waited for a
  // writer would take longer than the limit checked below.
  const auto took = test_support::time_beside_fifo(file_, [&] { loaded = store_.load_profiles(); });
  EXPECT_LT(took, 2s);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, base::ErrorKind::os);
  EXPECT_THAT(loaded.error().text, HasSubstr(file_.string()));
  EXPECT_TRUE(fs::is_fifo(file_));
}

TEST_F(ProfileStoreTest, FolderThatCannotBeCreatedIsAnOsFailure) {
  // A plain file in the place of a parent folder makes creating the folders fail even for root,
  // which a folder without write permission would not.
  write_bytes(root_ / "appdata", "a file where the folder belongs");

  auto folder = store_.ensure_profiles_dir();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, base::ErrorKind::os);

  auto saved = store_.save_profile("a", "h", 22, "u", "p");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, base::ErrorKind::os);
  // The password was stored before the write failed; a later save replaces it.
  EXPECT_EQ(credentials_.secret("a"), "p");
}

TEST_F(ProfileStoreTest, EnsureProfilesDirLeavesAnExistingFolderAlone) {
  ASSERT_TRUE(store_.ensure_profiles_dir().ok());
  // A file put in by hand between the two calls would be lost if the second call made the folder
  // anew.
  write_bytes(file_.parent_path() / "other", "x");
  ASSERT_TRUE(store_.ensure_profiles_dir().ok());
  EXPECT_EQ(test_support::file_text(file_.parent_path() / "other"), "x");
}

// A write that runs out of room (here: the file size limit) leaves the old
// file whole and no temporary file behind.
TEST_F(ProfileStoreTest, FailedWriteLeavesTheOldFileWhole) {
  save("first", "h", 22, "u", "p");
  const std::string before = test_support::file_text(file_);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // A write past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write returns an error instead, and the store can report it.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // 16 bytes is less than the file needs, so the write must fail. Only the soft limit is lowered,
  // which lets the process raise it again; that happens right after the save, before the checks,
  // as the limit holds for every file the process writes.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store_.save_profile("second", "a-host-name-long-enough", 22, "u", "p2");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::os);
  EXPECT_THAT(r.error().text, HasSubstr(file_.string()));
  EXPECT_EQ(test_support::file_text(file_), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
            1);
}

// On a save the password goes to the credential store first, so when that fails the file has not
// been touched. The store's error comes back with its kind and text unchanged.
TEST_F(ProfileStoreTest, CredentialFailureOnSaveLeavesTheFileAsItWas) {
  save("first", "h", 22, "u", "p");
  const std::string before = test_support::file_text(file_);
  credentials_.failure = "keyring is locked";

  auto r = store_.save_profile("second", "h", 22, "u", "p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::other);
  EXPECT_EQ(r.error().text, "keyring is locked");
  EXPECT_EQ(test_support::file_text(file_), before);
}

// On a removal the order is the other way round: the file is rewritten first and the password
// erased after. A failure is therefore reported although the profile is already gone from the
// file.
TEST_F(ProfileStoreTest, CredentialFailureOnRemoveComesAfterTheFileIsRewritten) {
  save("first", "h", 22, "u", "p");
  credentials_.failure = "keyring is locked";

  auto r = store_.remove_profile("first");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::other);
  EXPECT_EQ(r.error().text, "keyring is locked");
  EXPECT_EQ(test_support::file_text(file_), "{}");
}

// Hosts and user names are the owner's business: a umask that lets others
// read does not reach the file or its folder.
TEST_F(ProfileStoreTest, FirstSaveMakesTheFileAndFolderTheOwnersAlone) {
  // With a umask of 022, a file created with mode 0666 would end up as 0644 and a folder with 0777
  // as 0755. The modes below can come about only if the store asks for narrower ones itself.
  const mode_t old_umask = ::umask(022);
  save("default", "127.0.0.1", 22, "admin", "s3cret");
  ::umask(old_umask);
  EXPECT_EQ(fs::status(file_.parent_path()).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0600));
}

// The profile file may be a symbolic link to a file kept elsewhere. A save must then replace what
// the link points to and keep that file's mode, here 0640, instead of putting a new 0600 file in
// the link's place.
TEST_F(ProfileStoreTest, ReplacingTheFileKeepsItsLinkAndMode) {
  const fs::path real = root_ / "elsewhere" / "real-profiles.json";
  write_bytes(real, "{}");
  fs::permissions(real, fs::perms(0640));
  fs::create_directories(file_.parent_path());
  // The target is relative to the link's own folder: two steps up from appdata/quillmere is root_,
  // and from there it goes into elsewhere.
  fs::create_symlink("../../elsewhere/real-profiles.json", file_);

  save("a", "h", 22, "u", "p");

  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));
  EXPECT_THAT(test_support::file_text(real), HasSubstr("\"a\""));
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));
  // Counted in the target's folder, where a temporary file left over from the replacement would
  // show.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

// Eight threads save, remove and load through one store at the same time. Each save rewrites the
// whole file, so if two of them read the same old state, one thread's profile would be lost and
// the final check would find it missing.
TEST_F(ProfileStoreTest, ConcurrentSavesAndRemovesLoseNothing) {
  constexpr int THREADS = 8, SAVES = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int k = 0; k < SAVES; ++k) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(k);
        if (!store_.save_profile(name, "host-" + name, 1000 + k, "u", "pw-" + name).ok())
          ++failures;
        // Every thread also saves one shared name and removes some of its own.
        if (!store_.save_profile("shared", "host", 22, "u", "pw").ok()) ++failures;
        // Removes the name just saved for k = 3, 7, 11, 15 and 19, so 5 of each thread's 20 names
        // go again.
        if (k % 4 == 3 && !store_.remove_profile(name).ok()) ++failures;
        if (!store_.load_profiles().ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(failures, 0);

  const json profiles = load();
  // Starts at 1 for the shared profile, which all threads save under one name. Each of the 8
  // threads adds the 15 names it kept, so 1 + 8 * 15 = 121 are expected.
  std::size_t expected = 1;
  for (int t = 0; t < THREADS; ++t) {
    for (int k = 0; k < SAVES; ++k) {
      const std::string name = "t" + std::to_string(t) + "-" + std::to_string(k);
      if (k % 4 == 3) {
        EXPECT_FALSE(profiles.contains(name)) << name;
        EXPECT_EQ(credentials_.secret(name), std::nullopt) << name;
        continue;
      }
      ++expected;
      ASSERT_TRUE(profiles.contains(name)) << name;
      EXPECT_EQ(profiles[name]["host"], "host-" + name);
      EXPECT_EQ(credentials_.secret(name), "pw-" + name);
    }
  }
  EXPECT_EQ(profiles.size(), expected);
}

// The credential store is asked first, and a password in the entry counts only when the store has
// none. An empty string in the entry is still a password, whereas a number, a missing member or an
// entry that is not an object gives none.
TEST_F(ProfileStoreTest, StoredPasswordWinsOverTheEntrysMember) {
  ASSERT_TRUE(credentials_.put("stored", "from-store").ok());
  struct Case {
    const char* name;
    const char* entry;
    std::optional<std::string> password;
  };
  for (const Case& c : std::vector<Case>{
           {"stored", R"({"host":"h","password":"from-file"})", "from-store"},
           {"stored", R"({})", "from-store"},
           {"legacy", R"({"host":"h","password":"from-file"})", "from-file"},
           {"legacy", R"({"host":"h","password":""})", ""},
           {"legacy", R"({"host":"h","password":42})", std::nullopt},
           {"legacy", R"({"host":"h"})", std::nullopt},
           {"legacy", R"(["password","from-file"])", std::nullopt},
           {"legacy", R"("from-file")", std::nullopt},
       }) {
    auto r = store_.load_profile_password(c.name, json::parse(c.entry));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value(), c.password) << c.name << " " << c.entry;
  }

  // A store that fails is not the same as one without the password: the error is returned, and the
  // password in the entry is not used in its place.
  credentials_.failure = "no keyring";
  auto r = store_.load_profile_password("legacy", json::parse(R"({"password":"from-file"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::other);
  EXPECT_EQ(r.error().text, "no keyring");
}

// ---------------------------------------------------------------------------
// The desktop's Secret Service, as the test harness runs it.

std::string unique_account(const std::string& stem) {
  // The keyring can outlive a test and be shared between runs, so the process id and a random
  // number keep their accounts from meeting.
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
}

// Asks the keyring through a separate program, so that the result does not depend on the code
// under test. The output is returned byte for byte, and a non-zero exit status, as for an entry
// not found, gives nullopt.
std::optional<std::string> secret_tool_lookup(const std::string& account) {
  const std::string command =
      "secret-tool lookup service quillmere account '" + account + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The status can be had only once the program has ended, so the output is read to its end first
  // and judged after.
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0')
      GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset: run under tests/support/with-servers "
                      "for a test keyring";
  }
  // Made together with the fixture, thus before SetUp decides whether to skip; the tests that run
  // make the first calls on it.
  std::unique_ptr<CredentialStore> store_ = make_secret_service_store();
};

// Takes one entry through its life beside a second one, which must stay the same when the first is
// replaced and erased. The blanks around the first secret show that it is not trimmed, and the
// second value that non-ASCII text comes back whole.
TEST_F(SecretServiceStoreTest, PutReplacesGetFindsAndEraseRemoves) {
  const std::string account = unique_account("quillmere-test");
  const std::string other = account + "-other";

  ASSERT_TRUE(store_->put(account, " first secret ").ok());
  ASSERT_TRUE(store_->put(other, "other secret").ok());
  auto first = store_->get(account);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first.value(), " first secret ");

  // Filed under the program's service and the account, where other
  // clients of the Secret Service find it too.
  if (std::system("command -v secret-tool >/dev/null") == 0) {
    EXPECT_EQ(secret_tool_lookup(account), " first secret ");
  }

  auto replaced = store_->put(account, "pässwört 😀");
  ASSERT_TRUE(replaced.ok()) << replaced.error().text;
  auto second = store_->get(account);
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second.value(), "pässwört 😀");
  EXPECT_EQ(store_->get(other).value(), "other secret");

  auto erased = store_->erase(account);
  ASSERT_TRUE(erased.ok()) << erased.error().text;
  auto gone = store_->get(account);
  ASSERT_TRUE(gone.ok()) << gone.error().text;
  EXPECT_EQ(gone.value(), std::nullopt);
  EXPECT_EQ(store_->get(other).value(), "other secret");
  EXPECT_TRUE(store_->erase(other).ok());
}

// Erasing what is not there succeeds, and getting it succeeds without a value. A caller can thus
// tell a missing entry from a keyring that cannot be reached.
TEST_F(SecretServiceStoreTest, EraseOfAMissingEntryIsNoFailure) {
  const std::string account = unique_account("quillmere-never-stored") + " Büro";
  auto erased = store_->erase(account);
  EXPECT_TRUE(erased.ok()) << erased.error().text;
  auto got = store_->get(account);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value(), std::nullopt);
}

TEST_F(SecretServiceStoreTest, ProfileStoreKeepsPasswordsInTheKeyring) {
  const fs::path root = make_temp_dir();
  ProfileStore profiles(root / "quillmere" / "profiles.json", *store_);
  const std::string name = unique_account("quillmere-profile");

  ASSERT_TRUE(profiles.save_profile(name, "h", 22, "u", "kept in keyring").ok());
  EXPECT_THAT(test_support::file_text(profiles.file()),
              ::testing::Not(HasSubstr("kept in keyring")));
  // The file was just shown not to contain the password, so what this finds must come from the
  // keyring.
  auto password = profiles.load_profile_password(name, profiles.load_profiles().value()[name]);
  ASSERT_TRUE(password.ok()) << password.error().text;
  EXPECT_EQ(password.value(), "kept in keyring");

  ASSERT_TRUE(profiles.remove_profile(name).ok());
  // Removing the profile must also erase its password, or the test would leave an entry in the
  // keyring after its folder is gone.
  EXPECT_EQ(store_->get(name).value(), std::nullopt);
  fs::remove_all(root);
}

// The ways a session bus can be out of reach: its socket refuses, no address is known at all, or
// something takes the connection and stays quiet.
enum class NoService { refused, no_bus, silent };

// Runs in a child process of its own (a death test), because GLib keeps the
// first session bus it reaches for the life of the process. Exits 0 when
// put, get and erase each fail with kind `other` and a text. A call that
// hung would end the child through the test's time-out.
[[noreturn]] void expect_every_call_to_fail(NoService how) {
  // The exit codes tell the outcomes apart: 2 when the scene could not be set up, 1 when a call
  // did not fail as it should, 0 when all three did.
  char dir[] = "/tmp/quillmere-dead-bus.XXXXXX";
  if (::mkdtemp(dir) == nullptr) ::_exit(2);
  const std::string socket_path = std::string(dir) + "/bus";
  using test_support::set_env_before_threads;
  // Both variables have to go: without an address GLib looks for a socket named bus in
  // XDG_RUNTIME_DIR and could reach a real one there.
  if (how == NoService::no_bus) {
    if (!set_env_before_threads("DBUS_SESSION_BUS_ADDRESS", nullptr) ||
        !set_env_before_threads("XDG_RUNTIME_DIR", nullptr))
      ::_exit(2);
  } else {
    // refused: a socket file nobody listens on. silent: a listener that
    // never accepts, so the bus handshake waits for ever.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    // Binding creates the socket file. Closed without listening, it makes a connect fail at once;
    // with listen, the kernel completes the connection from its queue although nobody accepts it,
    // so the client waits for a reply.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    if (how == NoService::silent) {
      if (::listen(fd, 8) != 0) ::_exit(2);
    } else {
      ::close(fd);
    }
    if (!set_env_before_threads("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str()))
      ::_exit(2);
  }

  // Made after the environment is set. The time-out of one second keeps the silent case short, as
  // each of the three calls may use it up.
  auto store = make_secret_service_store(std::chrono::seconds(1));
  bool all_failed = true;
  auto check = [&](const char* what, bool ok, const base::Error& error) {
    // The parent matches its patterns against this output on stderr, so the form "put: text" and
    // the order put, get, erase are part of the test.
    std::fprintf(stderr, "%s: %s\n", what, ok ? "succeeded" : error.text.c_str());
    if (ok || error.kind != base::ErrorKind::other || error.text.empty()) all_failed = false;
  };
  auto put = store->put("quillmere-test", "secret");
  // error() is asked for only when the call failed; a call that succeeded passes an empty error,
  // which check() does not look into.
  check("put", put.ok(), put.ok() ? base::Error{} : put.error());
  auto get = store->get("quillmere-test");
  check("get", get.ok(), get.ok() ? base::Error{} : get.error());
  auto erase = store->erase("quillmere-test");
  check("erase", erase.ok(), erase.ok() ? base::Error{} : erase.error());

  ::unlink(socket_path.c_str());
  ::rmdir(dir);
  // _exit does not flush stdio, so anything still buffered would be missing from what the parent
  // matches.
  std::fflush(stderr);
  // A call stuck on the silent listener still runs on its worker thread.
  ::_exit(all_failed ? 0 : 1);
}

TEST(SecretServiceStoreDeathTest, EveryCallFailsWhenNoSecretServiceAnswers) {
  // In this style gtest starts the test program anew for the child instead of only forking. The
  // child then has no threads from earlier tests, which setting the environment requires, and no
  // session bus that GLib has already reached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(expect_every_call_to_fail(NoService::refused), ::testing::ExitedWithCode(0),
              "put: Secret Service: .*refused.*\nget: Secret Service: .*\nerase: Secret Service: ");
  EXPECT_EXIT(expect_every_call_to_fail(NoService::no_bus), ::testing::ExitedWithCode(0),
              "put: Secret Service: no D-Bus session bus");
  // Each call gives up after the store's time-out.
  EXPECT_EXIT(expect_every_call_to_fail(NoService::silent), ::testing::ExitedWithCode(0),
              "put: Secret Service: no answer within 1 seconds.*\n"
              "get: Secret Service: .*\nerase: Secret Service: ");
}

}  // namespace
}  // namespace quillmere::explorer
