/*
 * Checks profile naming, paths, saving, loading, URL refusals and token scrubbing against real
 * files, modes and environment variables. Tests that touch the disk or the bridge's variables
 * share a fixture that gives each one an empty home folder and puts the environment back
 * afterwards. Most of the others run tables of inputs and expected results through one function.
 * The failed save runs in a child process, because it needs a resource limit that must not reach
 * the other tests.
 */
#include "mcp/bridge_profile.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vask::mcp {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream creates the file with whatever mode the umask leaves, so the wanted mode is set after
// writing. The default of 0600 keeps the load warning out of tests that are not about it.
void spit(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits from st_mode, leaving the permissions to compare with values such as
  // 0600.
  return st.st_mode & 07777;
}

// A temporary HOME and a clean set of the bridge's variables for each test.
class Profiles : public ::testing::Test {
 protected:
  // Saves every variable before clearing it, and sets the temporary HOME last, so that TearDown
  // restores the caller's own HOME.
  void SetUp() override {
    char tmpl[] = "/tmp/vask-profile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    saved_ = {{"HOME", ""}};
    for (const char* v : kVars) saved_.emplace_back(v, "");
    for (auto& [name, value] : saved_) {
      const char* old = std::getenv(name.c_str());
      // A string of one NUL marks a variable that was not set. No real value can equal it, since
      // environment strings end at the first NUL, so unset and set-but-empty stay apart.
      value = old == nullptr ? std::string(1, '\0') : old;
      unsetenv(name.c_str());
    }
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // Unset variables are removed again rather than set to an empty string.
      if (value == std::string(1, '\0')) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    fs::remove_all(home_);
  }
  static constexpr const char* kVars[] = {"VASK_RELAY_URL",      "ZEPHRIN_RELAY_URL", "VASK_AGENT_TOKEN",
                                          "ZEPHRIN_AGENT_TOKEN", "VASK_CONFIG_PATH",  "ZEPHRIN_CONFIG_PATH"};
  std::string home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ProfileNames, NormaliseOrRefuse) {
  const std::string kLong =
      "profile must use lowercase letters, numbers, hyphens or underscores, and start with a letter or number";
  // An expected result that starts with "!" is an error message. No valid profile name can contain
  // that character, so one column serves both outcomes.
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {" Work ", "work"},
      {"", "default"},
      {" \t ", "default"},
      {"DEFAULT", "default"},
      {"a_b-1", "a_b-1"},
      {"9lives", "9lives"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), "!profile must be at most 32 characters"},
      {"_a", "!" + kLong},
      {"-a", "!" + kLong},
      {"a.b", "!" + kLong},
      {"a b", "!" + kLong},
      {"\xc3\xa9", "!" + kLong},
  };
  for (const auto& c : cases) {
    auto got = NormalizeProfile(c.in);
    // Errors get the same "!" prefix, so a refusal and a name are compared in one step. The pair
    // of 32 and 33 letters pins the length limit from both sides.
    EXPECT_EQ(got ? *got : "!" + got.error().message(), c.out) << "\"" << c.in << "\"";
  }
}

TEST_F(Profiles, PathsFollowTheProfile) {
  // A blank name normalises to "default", which lives directly in ~/.vask and not under profiles.
  EXPECT_EQ(*ConfigPathForProfile(" "), home_ + "/.vask/config.json");
  EXPECT_EQ(*ConfigPathForProfile("Work"), home_ + "/.vask/profiles/work.json");
  unsetenv("HOME");
  EXPECT_EQ(DefaultConfigPath().error().message(), "$HOME is not defined");
  EXPECT_FALSE(ConfigPathForProfile("a.b"));
}

TEST_F(Profiles, SaveWritesExactBytesPrivatelyUnderAnyUmask) {
  // ~/.vask exists with a loose mode while profiles is missing, so one save covers both tightening
  // an existing folder and making a new one.
  fs::create_directories(home_ + "/.vask");
  ::chmod((home_ + "/.vask").c_str(), 0755);
  const std::string path = home_ + "/.vask/profiles/codex.json";
  // With a umask of 0 nothing is masked off, so the private modes checked below must come from the
  // code itself.
  const mode_t old = ::umask(0);
  const base::Error err = SaveBridgeConfig(path, "http://127.0.0.1:9", "vask_agent_T");
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  // Fixes the key order, the two-space indent and the final newline.
  EXPECT_EQ(slurp(path), "{\n  \"relay_url\": \"http://127.0.0.1:9\",\n  \"agent_token\": \"vask_agent_T\"\n}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(home_ + "/.vask"), 0700u);
  EXPECT_EQ(modeOf(home_ + "/.vask/profiles"), 0700u);

  // Replacing a loose file leaves a private one, and nothing else in the folder.
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(SaveBridgeConfig(path, "https://r.example", "vask_agent_U"));
  // The rename puts a new file under the name, so the old file's 0644 does not carry over.
  EXPECT_EQ(modeOf(path), 0600u);
  // A count of 1 means only codex.json is there and the temporary is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ + "/.vask/profiles"), fs::directory_iterator()), 1);
}

TEST_F(Profiles, SaveElsewhereMakesMissingFoldersButLeavesExistingOnes) {
  ::chmod(home_.c_str(), 0755);
  // The parent is the home folder itself, which is not one of the bridge's own, so its 0755 must
  // survive.
  ASSERT_FALSE(SaveBridgeConfig(home_ + "/v.json", "https://r.example", "vask_agent_T"));
  EXPECT_EQ(modeOf(home_), 0755u) << "the home folder keeps its mode";
  EXPECT_EQ(modeOf(home_ + "/v.json"), 0600u);

  // Neither a nor a/b exists yet, so both are made by the save and both must be private.
  ASSERT_FALSE(SaveBridgeConfig(home_ + "/a/b/v.json", "https://r.example", "vask_agent_T"));
  EXPECT_EQ(modeOf(home_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(home_ + "/a/b"), 0700u);
}

TEST_F(Profiles, AFailedWriteKeepsTheOldProfileAndNoTemporary) {
  const std::string path = home_ + "/v.json";
  ASSERT_FALSE(SaveBridgeConfig(path, "https://old.example", "vask_agent_OLD"));
  const std::string before = slurp(path);
  // A file-size limit smaller than the new profile makes the write fail part
  // way, as a full disk would. The child process keeps the limit to itself.
  const pid_t pid = fork();
  if (pid == 0) {
    // The default action of SIGXFSZ would kill the child; with the signal ignored, write returns
    // an error that the save can report.
    signal(SIGXFSZ, SIG_IGN);
    // The profile text is longer than 16 bytes, so at most its beginning fits and a write fails
    // before the text is complete.
    rlimit lim{16, 16};
    setrlimit(RLIMIT_FSIZE, &lim);
    const base::Error err = SaveBridgeConfig(path, "https://new.example", "vask_agent_NEW");
    // Exit status 0 means the save failed with a "write " message, so the failure came from
    // writing and not from the open or the rename. _exit ends the child without returning into the
    // test framework or the fixture's TearDown, which would delete the home folder the parent
    // still checks.
    _exit(err && err.message().find("write ") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save should fail with a write error";
  EXPECT_EQ(slurp(path), before);
  // The old profile is the only entry expected in the home folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1) << "no temporary left";
}

TEST_F(Profiles, LoadTakesEachValueFromEnvironmentOrFile) {
  const std::string file = home_ + "/.vask/profiles/work.json";
  ASSERT_FALSE(SaveBridgeConfig(file, "https://file.example", "vask_agent_FILE"));
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string url, token;
  };
  const std::vector<Case> cases = {
      {"file only", {}, "https://file.example", "vask_agent_FILE"},
      {"token alone overrides", {{"VASK_AGENT_TOKEN", " vask_agent_ENV "}}, "https://file.example", "vask_agent_ENV"},
      {"fallback names", {{"ZEPHRIN_RELAY_URL", "https://z.example"}, {"ZEPHRIN_AGENT_TOKEN", "zep_agent_Z"}},
       "https://z.example", "zep_agent_Z"},
      {"blank first name falls through",
       {{"VASK_RELAY_URL", "  "}, {"ZEPHRIN_RELAY_URL", "https://z.example"}},
       "https://z.example",
       "vask_agent_FILE"},
      {"first name wins",
       {{"VASK_RELAY_URL", "https://v.example"}, {"ZEPHRIN_RELAY_URL", "https://z.example"}},
       "https://v.example",
       "vask_agent_FILE"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case set, so each row starts from the file alone.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    // " Work " must normalise to "work" to reach the file saved above; with no explicit path and
    // no path variable set, the name alone leads there.
    auto got = LoadBridgeConfigForProfile(" Work ", "");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->config.relayURL, c.url) << c.name;
    EXPECT_EQ(got->config.agentToken, c.token) << c.name;
    EXPECT_EQ(got->profile, "work");
    EXPECT_EQ(got->warning, "") << c.name;
  }
}

TEST_F(Profiles, LoadChoosesTheFileAndExplainsWhatIsMissing) {
  const std::string other = home_ + "/other.json";
  // The blanks around the URL check that file values are trimmed, and the extra key that unknown
  // fields do not fail the decoding.
  spit(other, R"({"relay_url":" https://other.example ","agent_token":"vask_agent_O","extra":1})");
  // Explicit path, then VASK_CONFIG_PATH, then the profile's own file.
  setenv("ZEPHRIN_CONFIG_PATH", other.c_str(), 1);
  // Profile "x" has no file in this home, so the URL can only come from the file named by the
  // variable.
  EXPECT_EQ(LoadBridgeConfigForProfile("x", "")->config.relayURL, "https://other.example");
  spit(home_ + "/bad.json", "{not json");
  // ZEPHRIN_CONFIG_PATH still names a good file, so the decode error shows that the explicit path
  // wins. The blanks around the path are trimmed, as the message shows.
  auto bad = LoadBridgeConfigForProfile("x", " " + home_ + "/bad.json ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decode " + home_ + "/bad.json: invalid JSON");
  unsetenv("ZEPHRIN_CONFIG_PATH");

  // No file and no environment: the missing-values message names the profile.
  auto none = LoadBridgeConfigForProfile("Codex", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "missing relay_url or agent_token for profile \"codex\"; run `vask-mcp configure --profile codex --relay "
            "URL --token TOKEN`");
  setenv("VASK_RELAY_URL", "http://127.0.0.1:1", 1);
  setenv("VASK_AGENT_TOKEN", "vask_agent_E", 1);
  // The profile's file is still missing here, which the load accepts when both values come from
  // the environment.
  EXPECT_TRUE(LoadBridgeConfigForProfile("codex", "")) << "the environment alone is enough";
  unsetenv("VASK_AGENT_TOKEN");
  // The URL is available but no source holds a token, and one value without the other is refused.
  spit(other, R"({"relay_url":"https://other.example"})");
  EXPECT_FALSE(LoadBridgeConfigForProfile("codex", other));
}

TEST_F(Profiles, LooseFilesAreReadWithAWarning) {
  const std::string file = home_ + "/p.json";
  spit(file, R"({"relay_url":"https://r.example","agent_token":"vask_agent_T"})", 0644);
  auto loose = LoadBridgeConfigForProfile("", file);
  ASSERT_TRUE(loose);
  // The load still succeeds; the loose mode shows only in the warning.
  EXPECT_EQ(loose->warning, "profile file " + file + " can be read by other users; chmod 600 it");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(LoadBridgeConfigForProfile("", file)->warning, "");
}

TEST(RelayURLs, ConfigureWordsItsOwnRefusals) {
  unsetenv("VASK_ALLOW_INSECURE_HTTP");
  struct Case {
    std::string url, error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8787/", ""},
      {"https://relay.example", ""},
      {"relay.example", "relay must be an absolute http(s) URL"},
      {"", "relay must be an absolute http(s) URL"},
      {"ftp://relay.example", "relay URL scheme must be http or https"},
      {"https://u@relay.example", "relay URL must not contain credentials, a query, or a fragment"},
      {"https://relay.example/?q", "relay URL must not contain credentials, a query, or a fragment"},
      {"http://10.1.2.3",
       "non-loopback relay URLs must use HTTPS; set VASK_ALLOW_INSECURE_HTTP=true only for an intentional private "
       "test"},
  };
  // An accepted URL gives an Error with an empty message, so the same comparison covers both
  // outcomes.
  for (const auto& c : cases) EXPECT_EQ(ValidateRelayURL(c.url).message(), c.error) << c.url;
  // Upper case on purpose: the setting is accepted in this spelling as well as the "true" the
  // message suggests.
  setenv("VASK_ALLOW_INSECURE_HTTP", "TRUE", 1);
  EXPECT_FALSE(ValidateRelayURL("http://10.1.2.3"));
  unsetenv("VASK_ALLOW_INSECURE_HTTP");
}

TEST(TokenArgument, OnlyConfiguresTokenValueIsOverwritten) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {{"configure", "--relay", "https://r", "--token", "vask_agent_S"},
       {"configure", "--relay", "https://r", "--token", "xxxxxxxxxxxx"}},
      {{"configure", "-token=vask_agent_S", "--profile", "token"},
       {"configure", "-token=xxxxxxxxxxxx", "--profile", "token"}},
      {{"configure", "--token", "-"}, {"configure", "--token", "-"}},
      {{"configure", "--profile", "--token", "--token", "vask_agent_S"},
       {"configure", "--profile", "--token", "--token", "xxxxxxxxxxxx"}},
      // Parsing stops at the first argument that is not a flag, and at "--".
      {{"configure", "extra", "--token", "vask_agent_S"}, {"configure", "extra", "--token", "vask_agent_S"}},
      {{"configure", "--", "--token", "vask_agent_S"}, {"configure", "--", "--token", "vask_agent_S"}},
      {{"serve", "--token", "vask_agent_S"}, {"serve", "--token", "vask_agent_S"}},
      {{"configure", "--token"}, {"configure", "--token"}},
  };
  for (const auto& c : cases) {
    // The strings own the bytes that argv points to, so an overwrite through argv shows up here.
    // The values keep their length: the 12 characters of vask_agent_S become 12 x's.
    std::vector<std::string> storage = {"vask-mcp"};
    storage.insert(storage.end(), c.in.begin(), c.in.end());
    std::vector<char*> argv;
    // Pointers are taken only once storage is filled, because growing the vector could move the
    // strings and leave them dangling.
    for (auto& a : storage) argv.push_back(a.data());
    scrubTokenArgument(static_cast<int>(argv.size()), argv.data());
    // Leaves out the program name, which the cases do not list.
    const std::vector<std::string> got(storage.begin() + 1, storage.end());
    EXPECT_EQ(got, c.out) << c.in.size();
  }
}

}  // namespace
}  // namespace vask::mcp
