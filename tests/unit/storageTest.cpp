/*
 * These tests drive the key-value storage the way a page does: the fixture enables it, sends get
 * and set requests through the JSON dispatcher, and then compares the replies, the printed lines,
 * the table in memory and the file on disk. The table and the file name live in the global
 * tilvaneVars, so they are reset before each test. A test has to enable storage before its first
 * request, and enabling again is how a test makes the file be read anew. File names are relative,
 * so the tests depend on a working folder that starts out empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "core/globals.hpp"
#include "core/storage.hpp"
#include "fileLimit.hpp"
#include "testSupport.hpp"

namespace tilvane {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class Storage : public ::testing::Test {
 protected:
  // The file name needs resetting as well as the table: enabling with an empty name keeps the
  // current file, so a name such as other.json would otherwise carry over into the next test.
  void SetUp() override {
    tilvaneVars->storage.storage.clear();
    tilvaneVars->storage.storageFile = "storage.json";
  }
  // What enabling prints besides the two registration lines (the library's
  // own requests, so at debug).
  std::string enable(const std::string& name = "") {
    // Google Test allows one stdout capture at a time, so a caller must not have its own capture
    // open around this call.
    CaptureStdout();
    enableStorage(name);
    std::string out = GetCapturedStdout();
    // One copy of each line is cut out, so a line printed twice stays in the result and fails the
    // caller's comparison. The npos check matters because erase throws on that position, and
    // EXPECT is used because ASSERT needs a void function.
    for (const char* line : {"DEBUG Adding request getStoredVal\n", "DEBUG Adding request setStoredVal\n"}) {
      const auto at = out.find(line);
      EXPECT_NE(at, std::string::npos) << line;
      if (at != std::string::npos) out.erase(at, std::string_view(line).size());
    }
    return out;
  }
  // The data is the JSON text of the argument array. An absent key and an empty value both come
  // back as "", so a test that must tell them apart looks at the table itself.
  std::string get(const char* data) {
    return dispatchJsonRequest(
        Json{{"request", "getStoredVal"}, {"data", Json::parse(data)}});
  }
  // A successful set replies with ""; a failed write surfaces as a std::runtime_error out of the
  // dispatch.
  std::string set(const char* data) {
    return dispatchJsonRequest(
        Json{{"request", "setStoredVal"}, {"data", Json::parse(data)}});
  }
  // Member order in the file carries no meaning.
  static nlohmann::json fileJson(const char* name = "storage.json") {
    return nlohmann::json::parse(test::readAll(name));
  }
  static nlohmann::json j(const char* text) { return nlohmann::json::parse(text); }

  test::ScratchDir dir_;
};

TEST_F(Storage, RoundTripCreatesAndRewritesTheFile) {
  EXPECT_EQ(enable(), "");
  EXPECT_FALSE(std::filesystem::exists("storage.json"));
  EXPECT_EQ(get(R"(["k"])"), "");

  EXPECT_EQ(set(R"(["k","v"])"), "");
  // With a single member the order is fixed, so the exact text can be compared, which also pins
  // the compact form without spaces or a final newline.
  EXPECT_EQ(test::readAll("storage.json"), R"({"k":"v"})");
  struct stat st {};
  ASSERT_EQ(::stat("storage.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Keys and values need not be strings: the number 5 becomes the key "5", 7 is stored as "7", and
  // an object is stored as its JSON text, which is why its quotes appear escaped in the file.
  EXPECT_EQ(set(R"([5, 7])"), "");
  EXPECT_EQ(get(R"(["5"])"), "7");
  EXPECT_EQ(set(R"(["obj", {"a": 1}])"), "");
  EXPECT_EQ(get(R"(["obj"])"), R"({"a":1})");
  EXPECT_EQ(fileJson(), j(R"({"k":"v","5":"7","obj":"{\"a\":1}"})"));

  set(R"(["k",""])");
  set(R"(["5",""])");
  set(R"(["obj",""])");
  // Setting an empty value removes the key, and removing the last one leaves an empty object, not
  // an absent file.
  EXPECT_EQ(test::readAll("storage.json"), "{}");
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(Storage, ValuesSurviveARestart) {
  enable();
  set(R"(["name","Ada \"L\" ü"])");
  // Emptying the table stands in for a new process: from here on the value can come from the file
  // alone.
  tilvaneVars->storage.storage.clear();
  const std::string out = enable();
  EXPECT_EQ(out, "Loaded 1 stored values from storage.json\n");
  EXPECT_EQ(get(R"(["name"])"), "Ada \"L\" ü");
}

TEST_F(Storage, LoadsNullAsEmpty) {
  test::writeAll("storage.json", R"({"a":"1","b":null})");
  enable();
  // The table is compared directly because a get could not show that "b" is present with an empty
  // value.
  EXPECT_EQ(tilvaneVars->storage.storage, (std::unordered_map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
}

TEST_F(Storage, BlankFileKeepsTheTable) {
  tilvaneVars->storage.storage = {{"kept", "yes"}};
  // The vertical tab and form feed are not whitespace in JSON, so this content counts as blank by
  // a wider rule than the parser's.
  test::writeAll("storage.json", " \t\r\n\v\f");
  EXPECT_EQ(enable(), "");
  EXPECT_EQ(get(R"(["kept"])"), "yes");
}

TEST_F(Storage, UnreadableFileKeepsTableAndIsSetAsideBeforeTheNextWrite) {
  // The three cases are valid JSON of the wrong type, broken syntax, and an object whose second
  // member is a number. The last shows that loading is all or nothing: its good member "a" must
  // not reach the table.
  for (const char* bad : {"[]", "{not json", R"({"a":"1","b":2})"}) {
    SCOPED_TRACE(bad);
    // Left in place, the previous round's copy would push this one to the name storage.json.bad.2.
    std::filesystem::remove("storage.json.bad");
    tilvaneVars->storage.storage = {{"kept", "yes"}};
    test::writeAll("storage.json", bad);
    EXPECT_EQ(enable(), "Couldn't read storage\n");
    EXPECT_EQ(get(R"(["kept"])"), "yes");
    EXPECT_EQ(get(R"(["a"])"), "");
    EXPECT_EQ(test::readAll("storage.json"), bad);  // enabling never writes

    // Capturing starts after enabling, so the one line expected below comes from the write that
    // sets the file aside.
    test::LogCapture log;
    set(R"(["new","1"])");
    EXPECT_EQ(test::readAll("storage.json.bad"), bad);
    EXPECT_EQ(fileJson(), j(R"({"kept":"yes","new":"1"})"));
    EXPECT_EQ(log.lines().size(), 1u);
    // Only the first write sets the file aside.
    set(R"(["new","2"])");
    EXPECT_EQ(test::readAll("storage.json.bad"), bad);
  }
}

// Each unreadable file is kept under a name of its own: a later one never
// replaces an earlier one.
TEST_F(Storage, EveryUnreadableFileIsKeptUnderItsOwnName) {
  const char* bad[] = {"[]", "{not json", R"({"b":2})"};
  // The first kept file has no number and the second gets 2. The contents are compared after the
  // loop, when a later round would already have overwritten an earlier copy.
  const char* keptAs[] = {"storage.json.bad", "storage.json.bad.2", "storage.json.bad.3"};
  for (const char* text : bad) {
    test::writeAll("storage.json", text);
    EXPECT_EQ(enable(), "Couldn't read storage\n");
    test::LogCapture log;
    set(R"(["k","v"])");
    // This must be an ASSERT, as the next line indexes the first record.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("is kept as storage.json.bad"), std::string::npos) << log.lines()[0];
  }
  for (std::size_t i = 0; i < std::size(bad); ++i) EXPECT_EQ(test::readAll(keptAs[i]), bad[i]) << keptAs[i];
  EXPECT_EQ(fileJson(), j(R"({"k":"v"})"));
}

// A storage file that is a symbolic link (into a synced folder, say) stays
// one: the data goes to the file it leads to, through a temporary file in
// that file's folder, and the mode that file has is kept.
TEST_F(Storage, AWriteGoesThroughSymbolicLinksAndKeepsTheMode) {
  namespace fs = std::filesystem;
  fs::create_directories("synced/deeper");
  const std::string absoluteTarget = (fs::current_path() / "synced/abs.json").string();
  struct Case {
    const char* name;
    // A destination is relative to the folder of its link, whereas target is relative to the
    // working folder: synced/hop pointing to deeper/chain.json leads to synced/deeper/chain.json.
    std::vector<std::pair<std::string, std::string>> links;  // link, where it points
    std::string target;
    bool targetExists;
  };
  const Case cases[] = {
      {"relative", {{"storage.json", "synced/rel.json"}}, "synced/rel.json", true},
      {"absolute", {{"storage.json", absoluteTarget}}, absoluteTarget, true},
      {"a chain", {{"storage.json", "synced/hop"}, {"synced/hop", "deeper/chain.json"}}, "synced/deeper/chain.json", true},
      {"to a file not there yet", {{"storage.json", "synced/new.json"}}, "synced/new.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a symbolic link deletes the link and not what it points to, and an absent name is
    // no error. Each round reuses storage.json, and create_symlink fails on a name that exists.
    for (const auto& [link, to] : c.links) fs::remove(link);
    fs::remove(c.target);
    for (const auto& [link, to] : c.links) fs::create_symlink(to, link);
    if (c.targetExists) {
      test::writeAll(c.target, R"({"old":"1"})");
      // 0640 differs from the 0600 a new file gets, so a mode that was kept can be told from a
      // default one.
      fs::permissions(c.target, fs::perms(0640));
    }
    tilvaneVars->storage.storage.clear();
    EXPECT_EQ(enable(), c.targetExists ? "Loaded 1 stored values from storage.json\n" : "");
    set(R"(["k","v"])");

    // symlink_status looks at the link itself; status would follow it and report a regular file.
    for (const auto& [link, to] : c.links) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
    EXPECT_EQ(fileJson(c.target.c_str()), c.targetExists ? j(R"({"old":"1","k":"v"})") : j(R"({"k":"v"})"));
    struct stat st {};
    ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.targetExists ? 0640u : 0600u);
    for (const auto& entry : fs::recursive_directory_iterator("."))
      EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

TEST_F(Storage, AnUnreadableFileBehindALinkIsSetAsideBesideItself) {
  namespace fs = std::filesystem;
  fs::create_directory("synced");
  test::writeAll("synced/data.json", "{not json");
  fs::create_symlink("synced/data.json", "storage.json");
  EXPECT_EQ(enable(), "Couldn't read storage\n");
  set(R"(["k","v"])");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status("storage.json")));
  EXPECT_EQ(test::readAll("synced/data.json.bad"), "{not json");
  EXPECT_EQ(fileJson("synced/data.json"), j(R"({"k":"v"})"));
}

// A regular file's mode is kept too, wider or narrower than the default.
TEST_F(Storage, AnExistingFileKeepsItsMode) {
  for (const unsigned mode : {0644u, 0660u}) {
    test::writeAll("storage.json", "{}");
    // The mode is set outright because at creation the umask could clear bits, such as group write
    // in 0660.
    std::filesystem::permissions("storage.json", std::filesystem::perms(mode));
    enable();
    set(R"(["k","v"])");
    struct stat st {};
    ASSERT_EQ(::stat("storage.json", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

// A failed write is a failed request: the page hears of it with the cause,
// and memory, the file and the folder stay as they were.
TEST_F(Storage, AFailedWriteFailsTheRequestAndChangesNothing) {
  enable();
  set(R"(["k","old"])");
  const std::string before = test::readAll("storage.json");
  // The file holds {"k":"old"}, 11 bytes, so the limit is 19, while the new value alone has 29
  // characters. The lambda reports through its string: empty means everything held, otherwise it
  // names the first check that failed.
  const std::string report = test::inChildWithFileLimit(before.size() + 8, [&]() -> std::string {
    // One change replaces a key and the other adds one, so undoing them differs: the first must
    // bring "old" back, the second must leave no value behind.
    const std::pair<const char*, const char*> changes[] = {
        {R"(["k","a value longer than the limit"])", "k"},
        {R"(["new","a value longer than the limit"])", "new"},
    };
    // (Its printed line is checked below: capturing it needs a file too.)
    for (const auto& [data, key] : changes) {
      try {
        set(data);
        return std::string("no error for ") + data;
      } catch (const std::runtime_error& e) {
        const std::string expected = "error setting storage key '" + std::string(key) + "': cannot write ";
        if (!std::string(e.what()).starts_with(expected)) return std::string("message: ") + e.what();
        if (std::string(e.what()).find("File too large") == std::string::npos) return std::string("cause: ") + e.what();
      }
    }
    if (get(R"(["k"])") != "old" || get(R"(["new"])") != "") return "memory changed";
    if (test::readAll("storage.json") != before) return "file changed";
    for (const auto& entry : std::filesystem::directory_iterator("."))
      if (entry.path().filename() != "storage.json") return "left " + entry.path().string();
    return "";
  });
  EXPECT_EQ(report, "");
}

// A folder missing at enabling is refused then (see mistakesTest); one that
// goes away later fails the write that needs it.
TEST_F(Storage, AFolderThatCannotHoldTheFileFailsTheRequest) {
  std::filesystem::create_directory("gone");
  enable("gone/store.json");
  // This remove works on an empty folder only, so it also relies on enabling having created
  // nothing there.
  std::filesystem::remove("gone");
  CaptureStdout();
  // If no exception comes, the message stays empty and the prefix check below fails.
  std::string message;
  try {
    set(R"(["k","v"])");
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(message.starts_with("error setting storage key 'k': ")) << message;
  EXPECT_EQ(out, message + "\n");
  EXPECT_EQ(get(R"(["k"])"), "");
}

TEST_F(Storage, EnablingRemovesOnlyItsOwnStaleTemporaryFiles) {
  const char* stale[] = {"storage.json.tmp.Ab12Cd", "storage.json.tmp.zzzzzz"};
  // A stale name is the storage file's name, ".tmp." and exactly six letters or digits. These miss
  // it by having five characters, seven, another file's name, a hyphen, or an extra letter in
  // front.
  const char* kept[] = {"storage.json.tmp.short", "storage.json.tmp.Ab12Cd7", "other.json.tmp.Ab12Cd",
                        "storage.json.tmp.Ab-2Cd", "xstorage.json.tmp.Ab12Cd"};
  for (const char* name : stale) test::writeAll(name, "{");
  for (const char* name : kept) test::writeAll(name, "{");
  std::filesystem::create_directory("sub");
  test::writeAll("sub/storage.json.tmp.Ab12Cd", "{");
  enable();
  for (const char* name : stale) EXPECT_FALSE(std::filesystem::exists(name)) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(name)) << name;
  EXPECT_TRUE(std::filesystem::exists("sub/storage.json.tmp.Ab12Cd"));
  // Beside a storage file in another folder, in that folder.
  enable("sub/storage.json");
  EXPECT_FALSE(std::filesystem::exists("sub/storage.json.tmp.Ab12Cd"));
}

TEST_F(Storage, EnablingWithANameSwitchesTheFile) {
  enable("other.json");
  set(R"(["k","v"])");
  EXPECT_TRUE(std::filesystem::exists("other.json"));
  EXPECT_FALSE(std::filesystem::exists("storage.json"));
  enable("");  // keeps other.json
  set(R"(["k2","v"])");
  EXPECT_EQ(fileJson("other.json"), j(R"({"k":"v","k2":"v"})"));
}

TEST_F(Storage, TooFewArgumentsAreServerErrors) {
  enable();
  const std::pair<const char*, const char*> cases[] = {
      {"getStoredVal", "Called request 'getStoredVal' needs to contain at least 1 argument"},
      {"setStoredVal", "Called request 'setStoredVal' contains less than 2 arguments"},
  };
  for (const auto& [name, message] : cases) {
    try {
      // Each request gets one argument fewer than it needs: none for the get, and a key without a
      // value for the set.
      dispatchJsonRequest(Json{{"request", name}, {"data", name[0] == 'g' ? Json::array() : Json::array({"k"})}});
      ADD_FAILURE() << name;
    } catch (const ServerException& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace tilvane
