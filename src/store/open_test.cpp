// What Open checks before it serves a file: that the ring opens every value
// of the file and its journal, and that every name of the file is one store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cryptox/cipher.hpp"
#include "store/store.hpp"
#include "store/store_test_util.hpp"

namespace vask::store {
namespace {

using namespace testutil;
using base::Error;
using model::State;

const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');
const std::string kKeyC(32, 'c');

cryptox::Cipher ring(const std::string& primary, const std::vector<std::string>& older = {}) {
  return cryptox::Cipher::New(primary, older).value();
}

// A given key as the refusal names it: the id sealed values carry and the
// fingerprint start-up logs, and where it came from.
std::string given(const std::string& key, const std::string& from) {
  return "key id " + cryptox::KeyID(key) + ", fingerprint " + cryptox::KeyFingerprint(key) + ", from " + from;
}

// A note whose subject and body are sealed under the ring's primary key.
void sendNote(Store& s, const cryptox::Cipher& c, const std::string& id) {
  auto err = s.Update([&](State& st) {
    model::Message m;
    m.id = id;
    m.status = "delivered";
    m.subjectEncrypted = c.EncryptField("subject of " + id, id, "subject").value();
    m.bodyEncrypted = c.EncryptField("body of " + id, id, "body").value();
    st.messages[id] = std::move(m);
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
}

// Ids of the notes whose subject and body do not open under c.
std::vector<std::string> unreadable(Store& s, const cryptox::Cipher& c) {
  std::vector<std::string> out;
  (void)s.View([&](const State& st) {
    for (const auto& [id, m] : st.messages) {
      if (!c.DecryptField(m.subjectEncrypted, id, "subject") || !c.DecryptField(m.bodyEncrypted, id, "body")) {
        out.push_back(id);
      }
    }
    return Error();
  });
  return out;
}

std::string refusal(const std::string& found, const std::string& given, const std::string& keyFile = "") {
  return "cannot open the stored data with the data keys given (nothing was changed): " + found +
         ". Data keys given: " + given + ". " +
         (keyFile.empty() ? "Set VASK_DATA_KEY to the key that sealed these values, or keep the new key in "
                            "VASK_DATA_KEY and list the old one in VASK_DATA_KEYS_OLD"
                          : "Put the key that sealed these values in " + keyFile +
                                ", or keep the new key there and list the old one in VASK_DATA_KEYS_OLD");
}

TEST(StoreKeyCheck, ValuesUnderAKeyNotGivenAreRefusedAndNothingChanges) {
  TempDir dir;
  const std::string path = dir / "state.json";
  const cryptox::Cipher a = ring(kKeyA);
  std::string copy;
  {
    auto s = openOk(path, &a);
    ASSERT_TRUE(s);
    for (const char* id : {"msg_1", "msg_2", "msg_3"}) sendNote(*s, a, id);
    ASSERT_FALSE(s->Compact());
    sendNote(*s, a, "msg_4");  // in the journal only
    copy = crashCopy(dir, path, "crashed.json");
  }
  // A torn tail and a killed writer's temporary: both would go at a start.
  {
    std::ofstream out(copy + ".journal", std::ios::binary | std::ios::app);
    out << std::string("VJNL\x10\x00", 6);
  }
  writeFile(copy + ".tmp.1.1", "half a document");
  const std::string fileBefore = readFile(copy).value();
  const std::string journalBefore = readFile(copy + ".journal").value();
  const std::string idA = a.PrimaryKeyID();

  struct Case {
    const char* name;
    cryptox::Cipher ring;
    std::string error;  // empty: opens, and every note opens under the ring
    std::string keySource = "VASK_DATA_KEY";
  };
  const Case cases[] = {
      {"the key that sealed them", ring(kKeyA), ""},
      {"another key only", ring(kKeyB),
       refusal("state file " + copy + ": key id " + idA + " sealed 6 values; journal " + copy +
                   ".journal: key id " + idA + " sealed 2 values",
               given(kKeyB, "VASK_DATA_KEY"))},
      {"older keys without the one", ring(kKeyB, {kKeyC}),
       refusal("state file " + copy + ": key id " + idA + " sealed 6 values; journal " + copy +
                   ".journal: key id " + idA + " sealed 2 values",
               given(kKeyB, "VASK_DATA_KEY") + "; " + given(kKeyC, "VASK_DATA_KEYS_OLD"))},
      {"a new key with the old one listed as older", ring(kKeyB, {kKeyC, kKeyA}), ""},
      {"another key, read from a key file", ring(kKeyB),
       refusal("state file " + copy + ": key id " + idA + " sealed 6 values; journal " + copy +
                   ".journal: key id " + idA + " sealed 2 values",
               given(kKeyB, "data/dev-data.key"), "data/dev-data.key"),
       "data/dev-data.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open(copy, &c.ring, c.keySource);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_EQ(readFile(copy).value_or(""), fileBefore) << "the state file is left as it was";
      EXPECT_EQ(readFile(copy + ".journal").value_or(""), journalBefore) << "the journal is left as it was";
      EXPECT_TRUE(exists(copy + ".tmp.1.1")) << "nothing beside them is cleaned up either";
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(unreadable(**s, c.ring), std::vector<std::string>{});
    EXPECT_EQ(s->get()->View([](const State& st) { return st.messages.size(); }), 4u);
    // The next case starts from the same bytes.
    s->reset();
    writeFile(copy, fileBefore);
    writeFile(copy + ".journal", journalBefore);
    writeFile(copy + ".tmp.1.1", "half a document");
  }
}

TEST(StoreKeyCheck, JournalEntryUnderAnUnknownKeyIsRefusedOnItsOwn) {
  TempDir dir;
  const std::string path = dir / "state.json";
  const cryptox::Cipher a = ring(kKeyA);
  const cryptox::Cipher rekeyed = ring(kKeyC, {kKeyA});
  {
    auto s = openOk(path, &a);
    ASSERT_TRUE(s);
    sendNote(*s, a, "msg_1");
  }
  ASSERT_FALSE(exists(path + ".journal")) << "an orderly stop leaves the file alone";
  auto s = openOk(path, &rekeyed);
  ASSERT_TRUE(s);
  sendNote(*s, rekeyed, "msg_2");
  const std::string copy = crashCopy(dir, path, "crashed.json");
  const std::string journalBefore = readFile(copy + ".journal").value();

  auto refused = Open(copy, &a);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), refusal("journal " + copy + ".journal: key id " + rekeyed.PrimaryKeyID() +
                                                   " sealed 2 values",
                                               given(kKeyA, "VASK_DATA_KEY")));
  EXPECT_EQ(readFile(copy + ".journal").value_or(""), journalBefore);
}

TEST(StoreKeyCheck, LegacyValueThatOpensUnderNoKeyIsRefused) {
  TempDir dir;
  const std::string path = dir / "state.json";
  const cryptox::Cipher a = ring(kKeyA);
  // Well-formed but sealed under no key of the ring; v1 values name no key.
  const std::string legacy = "v1.AAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  writeFile(path, R"({"users":{"usr_a":{"id":"usr_a","phone_encrypted":")" + legacy +
                      R"("},"usr_b":{"id":"usr_b","phone_encrypted":")" + legacy + R"("}}})");
  auto s = Open(path, &a);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            refusal("state file " + path + ": 2 legacy values (v1, naming no key) open under none of the keys given",
                    given(kKeyA, "VASK_DATA_KEY")));
  EXPECT_TRUE(openOk(path)) << "without a ring nothing is checked";
}

class Symlinked : public ::testing::Test {
 protected:
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0) << name << " -> " << target;
  }
  static bool isLink(const std::string& path) { return std::filesystem::is_symlink(path); }
  // Files in the directory, links included, in name order.
  std::vector<std::string> listing(const std::string& in) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(in)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
};

TEST_F(Symlinked, TwoNamesOfOneFileAreOneStore) {
  const std::string real = dir_ / "state.json";
  const std::string other = dir_ / "other.json";
  link("state.json", other);
  auto first = openOk(other);
  ASSERT_TRUE(first);
  addUser(*first, "usr_a", "ana");
  for (const std::string& name : {real, other}) {
    auto second = Open(name);
    ASSERT_FALSE(second.ok()) << name;
    EXPECT_EQ(second.error().message(), "state file " + real + " is in use by another process") << name;
  }
}

// Whatever the name, the file is written where it really is and the name
// stays what it was; nothing is left beside the name.
TEST_F(Symlinked, WritesGoBesideTheRealFileAndLinksStayLinks) {
  std::filesystem::create_directory(dir_ / "data");
  struct Case {
    const char* name;
    std::string target;  // as the link holds it
    std::string real;    // the file it names
    bool before;         // the file exists before the store opens
  };
  const Case cases[] = {
      {"an absolute link to a file", dir_ / "data/a.json", dir_ / "data/a.json", true},
      {"a relative link to a file not made yet", "data/b.json", dir_ / "data/b.json", false},
      {"a link into a directory not made yet", "later/c.json", dir_ / "later/c.json", false},
      {"a link to a link", "link-to-a.json", dir_ / "data/a.json", true},
  };
  link(dir_ / "data/a.json", dir_ / "link-to-a.json");
  std::filesystem::create_directory(dir_ / "names");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir_ / ("names/" + std::to_string(n++) + ".json");
    const std::string target = c.target.front() == '/' ? c.target : "../" + c.target;
    link(target, name);
    if (c.before) {
      auto s = openOk(c.real);
      ASSERT_TRUE(s);
      addUser(*s, "usr_first", "first");
    }
    {
      auto s = openOk(name);
      ASSERT_TRUE(s);
      // The first write of a new file writes it whole; the next goes to the journal.
      addUser(*s, "usr_" + std::to_string(n), "user" + std::to_string(n));
      addUser(*s, "usr_next", "next");
      EXPECT_TRUE(exists(c.real + ".journal")) << "the journal sits beside the real file";
      EXPECT_TRUE(exists(c.real + ".lock"));
    }
    EXPECT_TRUE(isLink(name)) << "the rename replaced the link";
    EXPECT_FALSE(exists(c.real + ".journal")) << "an orderly stop folds the journal into the real file";
    auto s = openOk(c.real);
    ASSERT_TRUE(s);
    EXPECT_EQ(userIds(*s).count("usr_" + std::to_string(n)), 1u);
  }
  std::vector<std::string> names = listing(dir_ / "names");
  EXPECT_EQ(names, (std::vector<std::string>{"0.json", "1.json", "2.json", "3.json"}))
      << "no lock, journal or temporary beside the links";
}

}  // namespace
}  // namespace vask::store
