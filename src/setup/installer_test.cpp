/*
 * Tests the installer step by step: copying the helper and rolling it back, reading Claude's
 * configuration, ordering the search path, and then version comparison, line splitting and the
 * shell command text. HomeFixture points HOME at a fresh temporary folder before each of its tests
 * and puts the old values back afterwards, so the installer's home-relative paths land in a folder
 * that can be deleted. HOME and PATH belong to the whole process, so these tests must not run in
 * parallel threads of one process.
 */
#include "setup/installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vask::setup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A fresh HOME for one test, with PATH set as given.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array rather than
    // a pointer to a literal.
    char tmpl[] = "/tmp/vaskel-home-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // Saved before HOME is replaced below; read later, it would already be the temporary folder.
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", home_.c_str(), 1);
    helper_ = home_ + "/bundle-vask-mcp";
    write(helper_, "#!/bin/sh\necho helper\n");
    ::chmod(helper_.c_str(), 0700);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(home_);
  }
  // Creates missing parent folders first, so a test can name a deep path directly, and replaces
  // whatever the file held.
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static unsigned mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits, which lets files and folders be compared with plain modes
    // such as 0755.
    return st.st_mode & 0777;
  }
  HelperInstall install() {
    auto got = Installer::installHelper(helper_);
    EXPECT_TRUE(std::holds_alternative<HelperInstall>(got));
    return std::get<HelperInstall>(got);
  }
  std::string home_, oldHome_, oldPath_, helper_;
};

TEST_F(HomeFixture, CopyIsExecutableInPrivateFoldersAndRollsBack) {
  const HelperInstall h = install();
  EXPECT_EQ(h.path, home_ + "/.vask/bin/vask-mcp");
  EXPECT_TRUE(h.createdFile);
  // Order matters here: bin sits inside .vask, so undoing the list means walking it backwards.
  EXPECT_THAT(h.createdDirs, ElementsAre(home_ + "/.vask", home_ + "/.vask/bin"));
  EXPECT_EQ(mode(h.path), 0755u);
  EXPECT_EQ(mode(home_ + "/.vask"), 0700u);
  EXPECT_EQ(mode(home_ + "/.vask/bin"), 0700u);
  EXPECT_FALSE(fs::exists(home_ + "/.vask/bin/.vask-mcp.new"));

  // A script wrote into ~/.vask: it stays, the copy and the emptied bin go.
  write(home_ + "/.vask/config.json", "{}");
  Installer::rollBack(h);
  EXPECT_FALSE(fs::exists(h.path));
  EXPECT_FALSE(fs::exists(home_ + "/.vask/bin"));
  EXPECT_TRUE(fs::exists(home_ + "/.vask/config.json"));

  // Folders and an older copy already there: nothing to take back.
  fs::remove(home_ + "/.vask/config.json");
  // At this point .vask exists but is empty, so this call creates bin and the copy again. Its
  // record is dropped because the second install, which finds everything present, is the one under
  // test.
  install();
  const HelperInstall again = install();
  EXPECT_FALSE(again.createdFile);
  EXPECT_TRUE(again.createdDirs.empty());
  Installer::rollBack(again);
  EXPECT_TRUE(fs::exists(again.path));
}

TEST_F(HomeFixture, MissingHelperIsAnIncompleteApp) {
  auto got = Installer::installHelper(home_ + "/nothing");
  ASSERT_TRUE(std::holds_alternative<InstallFailure>(got));
  EXPECT_EQ(std::get<InstallFailure>(got).message, "This copy of the app is incomplete. Download it again from Vaskel.");
  // A missing source must leave no trace, not even the outer folder.
  EXPECT_FALSE(fs::exists(home_ + "/.vask"));
}

TEST_F(HomeFixture, ClaudeConfigNamingTheCopy) {
  const std::string config = home_ + "/Library/Application Support/Claude/claude_desktop_config.json";
  const std::string path = home_ + "/.vask/bin/vask-mcp";
  std::string escaped;
  // JSON allows "/" to be written as "\/", so "/a/b" may stand in the file as "\/a\/b". A plain
  // text search for the path would miss that form.
  for (char c : path) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool names;
  };
  // "other" has the right file name in another folder, so the whole path must match. "not utf-8"
  // holds the full path, yet one stray 0xff byte makes the answer false.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"plain", "{\"command\":\"" + path + "\"}", true},
      {"escaped", "{\"command\":\"" + escaped + "\"}", true},
      {"other", "{\"command\":\"/usr/bin/vask-mcp\"}", false},
      {"not utf-8", "{\"command\":\"" + path + "\xff\"}", false},
  };
  for (const auto& c : cases) {
    fs::remove(config);
    if (c.text) write(config, *c.text);
    EXPECT_EQ(Installer::claudeConfigNames(path), c.names) << c.name;
  }
}

TEST_F(HomeFixture, SearchPathOrder) {
  // As plain text v20.5.1 would sort above v20.11.0; by value 11 beats 5, and the newest version
  // has to come first.
  for (const char* v : {"v18.17.0", "v20.5.1", "v20.11.0"}) fs::create_directories(home_ + "/.nvm/versions/node/" + v + "/bin");
  fs::create_directories(home_ + "/.nvm/versions/node/v19.0.0");  // no bin: left out
  fs::create_directories(home_ + "/.local/bin");
  ::setenv("PATH", (home_ + "/.local/bin:/opt/x:/opt/x/::/usr/bin").c_str(), 1);
  const std::string nvm = home_ + "/.nvm/versions/node/";
  std::string want = home_ + "/.local/bin:" + nvm + "v20.11.0/bin:" + nvm + "v20.5.1/bin:" + nvm + "v18.17.0/bin";
  if (fs::exists("/usr/local/bin")) want += ":/usr/local/bin";
  // From PATH, .local/bin is skipped as already listed and the empty entry between the colons is
  // dropped. "/opt/x" and "/opt/x/" both stay, since they differ as text. /usr/bin is already
  // there, so just the other three system folders are added.
  want += ":/opt/x:/opt/x/:/usr/bin:/bin:/usr/sbin:/sbin";
  EXPECT_EQ(Installer::searchPath(), want);

  ::unsetenv("PATH");
  const std::string bare = Installer::searchPath();
  EXPECT_TRUE(bare.ends_with(":/usr/bin:/bin:/usr/sbin:/sbin")) << bare;
  // Equal first and last positions prove that the folder is listed once.
  EXPECT_EQ(bare.find("/usr/sbin"), bare.rfind("/usr/sbin"));
}

TEST(NumericLess, VersionsAndText) {
  EXPECT_TRUE(numericLess("v20.5.1", "v20.11.0"));
  EXPECT_TRUE(numericLess("v18.17.0", "v20.5.1"));
  EXPECT_FALSE(numericLess("v20.11.0", "v20.5.1"));
  EXPECT_TRUE(numericLess("V1", "v1"));  // case-sensitive
  EXPECT_TRUE(numericLess("a", "ab"));
  // Equal texts must not be less than each other, or the function could not serve as a sort order.
  EXPECT_FALSE(numericLess("a2", "a2"));
}

TEST(Collector, LinesAsTheyArrive) {
  std::vector<std::string> lines;
  Collector c([&](const std::string& l) { lines.push_back(l); });
  // "  one " waits for the line end in the next chunk, and "tw" joins "o". The line of blanks, one
  // of them a wide U+3000, stays in the text but is not reported. Byte C3 without its continuation
  // becomes U+FFFD, and "last" has no line end, so it is not reported either.
  for (std::string_view chunk : {"  one ", "\n \t\u3000\n", "tw", "o\n\xC3\x28\nlast"}) c.append(chunk);
  EXPECT_THAT(lines, ElementsAre("  one ", "two", "\uFFFD("));
  EXPECT_EQ(c.text(), "  one \n \t\u3000\ntwo\n\uFFFD(\nlast");
}

TEST(CommandLine, TokenAndSchemeNeverInline) {
  // The base passed in shows up just as the permitted scheme; address and invite are expanded by
  // the shell from the environment. curl reads the URL from standard input, which keeps it out of
  // its arguments, and pipefail lets a failed download fail the command even though sh succeeds on
  // empty input.
  EXPECT_EQ(Installer::commandLine(false, "https://relay.example"),
            "set -o pipefail; printf 'url = \"%s\"\\n' \"$VASK_BASE/install.sh\" | curl -fsSL --proto '=https' "
            "--proto-redir '=https' --config - | sh");
  EXPECT_EQ(Installer::commandLine(true, "http://127.0.0.1:9"),
            "set -o pipefail; printf 'url = \"%s\"\\n' \"$VASK_BASE/join/$VASK_INVITE.sh\" | curl -fsSL --proto '=http' "
            "--proto-redir '=http' --config - | sh");
}

}  // namespace
}  // namespace vask::setup
