#include "cryptox/cipher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cryptox/labels.hpp"
#include "cryptox/sealed_keys.hpp"

namespace vask::cryptox {
namespace {

std::string keyOf(char fill) { return std::string(32, fill); }

std::string countingKey() {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  return k;
}

Cipher ring(const std::string& primary, const std::vector<std::string>& older = {}) {
  auto c = Cipher::New(primary, older);
  if (!c) throw std::runtime_error("Cipher::New: " + c.error().message());
  return std::move(*c);
}

std::string errorOf(const base::Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

// AES-256-GCM straight from OpenSSL, independent of the code under test, to
// build values the way another writer of the format would.
std::string rawSeal(const std::string& key, const std::string& nonce, const std::string& plain,
                    const std::string& ad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  if (!ad.empty()) {
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                      static_cast<int>(ad.size()));
  }
  EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string legacyValue(const std::string& dataKey, const std::string& plain) {
  std::string nonce(12, '\x07');
  return "v1." + base64UrlEncode(nonce) + "." +
         base64UrlEncode(rawSeal(hmacSha256(dataKey, kEncryptionLabel), nonce, plain, ""));
}

std::vector<std::string> parts(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot; (dot = v.find('.', start)) != std::string::npos; start = dot + 1) {
    out.push_back(v.substr(start, dot - start));
  }
  out.push_back(v.substr(start));
  return out;
}

// --- format ---

// Written once and kept: if any of these stop matching, stored data written by
// earlier builds no longer opens (a label, the key id or the layout changed).
TEST(CipherFormat, GoldenValuesStillRead) {
  std::string key = countingKey();
  Cipher c = ring(key);
  EXPECT_EQ(KeyID(key), "yuL3oLuZ");
  EXPECT_EQ(c.PrimaryKeyID(), "yuL3oLuZ");
  EXPECT_EQ(c.BlindIndex("+15551234567"), "c490d0c4f979f9aaff5d96461ab096a77c9f375061efec9f6ed0b8a21751e443");
  auto plain = c.DecryptField("v2.yuL3oLuZ.gCkfoM9nOZ8mKBlD.YqEYqWmy9Z9HXEZFWP7BulCWUf7C", "rec-1", "phone");
  EXPECT_EQ(errorOf(plain), "<ok: hello>");
}

TEST(CipherFormat, SealedValueHasFourPartsUnderThePrimary) {
  Cipher c = ring(keyOf('a'), {keyOf('b')});
  auto v = c.EncryptField("+15551234567", "user-1", "phone");
  ASSERT_TRUE(v) << v.error().message();
  auto p = parts(*v);
  ASSERT_EQ(p.size(), 4u) << *v;
  EXPECT_EQ(p[0], "v2");
  EXPECT_EQ(p[1], KeyID(keyOf('a')));
  EXPECT_EQ(p[2].size(), 16u);
  EXPECT_EQ(base64UrlDecode(p[3])->size(), 12u + 16u);
  EXPECT_NE(*v, *c.EncryptField("+15551234567", "user-1", "phone")) << "nonce must be fresh per seal";
}

TEST(CipherFormat, ValueBuiltByAnotherWriterOpens) {
  std::string key = keyOf('k');
  Cipher c = ring(key);
  std::string nonce(12, '\x01');
  std::string ek = hmacSha256(key, kEncryptionLabel);
  std::string ad = std::string(kAssociatedDataVersion) + '\0' + "note-9" + '\0' + "body";
  std::string v = "v2." + KeyID(key) + "." + base64UrlEncode(nonce) + "." + base64UrlEncode(rawSeal(ek, nonce, "hi", ad));
  EXPECT_EQ(errorOf(c.DecryptField(v, "note-9", "body")), "<ok: hi>");

  // With no record and no field there is no associated data at all.
  std::string bare = "v2." + KeyID(key) + "." + base64UrlEncode(nonce) + "." + base64UrlEncode(rawSeal(ek, nonce, "x", ""));
  EXPECT_EQ(errorOf(c.DecryptField(bare, "", "")), "<ok: x>");
}

// --- what a load checks ---

TEST(SealedKeys, CountsValuesByKeyAndLegacyValuesMustOpen) {
  Cipher a = ring(keyOf('a'));
  Cipher b = ring(keyOf('b'));
  SealedKeys sealed;
  for (int i = 0; i < 3; ++i) sealed.seen(*a.EncryptField("note", "msg_" + std::to_string(i), "body"));
  sealed.seen(*b.EncryptField("phone", "usr_1", "phone"));
  sealed.seen(legacyValue(keyOf('a'), "old one"));
  sealed.seen(legacyValue(keyOf('z'), "old two"));
  // Purged payloads, and values too damaged to name a key: nothing to check.
  for (const char* other : {"", "plain text", "v2.", "v2.nodots", "v3.AAAAAAAA.x.y"}) sealed.seen(other);
  using Counts = std::map<std::string, int64_t, std::less<>>;
  EXPECT_EQ(sealed.byKey(), (Counts{{a.PrimaryKeyID(), 3}, {b.PrimaryKeyID(), 1}}));
  EXPECT_EQ(sealed.legacy(), 2);

  struct Case {
    const char* name;
    Cipher ring;
    std::vector<std::pair<std::string, int64_t>> keys;
    int64_t legacy;
  };
  const Case cases[] = {
      {"the first key alone", ring(keyOf('a')), {{b.PrimaryKeyID(), 1}}, 0},
      {"the second key alone", ring(keyOf('b')), {{a.PrimaryKeyID(), 3}}, 2},
      {"both, the first as an older key", ring(keyOf('b'), {keyOf('a')}), {}, 0},
      {"neither", ring(keyOf('c')), {{a.PrimaryKeyID(), 3}, {b.PrimaryKeyID(), 1}}, 2},
  };
  for (const auto& c : cases) {
    const Unopenable u = CannotOpen(c.ring, sealed);
    EXPECT_EQ(u.keys, c.keys) << c.name;
    EXPECT_EQ(u.legacy, c.legacy) << c.name << ": only the first legacy value is tried";
    EXPECT_EQ(u.empty(), c.keys.empty() && c.legacy == 0) << c.name;
  }
}

// --- sealing and opening ---

TEST(CipherSeal, RoundTripsAndStaysBoundToRecordAndField) {
  Cipher c = ring(keyOf('a'));
  for (std::string plain : {std::string(), std::string("+15551234567"), std::string(5000, '\0')}) {
    auto v = c.EncryptField(plain, "user-1", "phone");
    ASSERT_TRUE(v) << v.error().message();
    auto back = c.DecryptField(*v, "user-1", "phone");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  auto v = *c.EncryptField("+15551234567", "user-1", "phone");
  struct Case {
    const char* record;
    const char* field;
  };
  for (auto [record, field] : {Case{"attempt-1", "phone"}, Case{"user-1", "email"}, Case{"", ""},
                               Case{"user-1phone", ""}, Case{"user-", "1phone"}}) {
    EXPECT_EQ(errorOf(c.DecryptField(v, record, field)), "decrypt failed") << record << " / " << field;
  }
}

TEST(CipherSeal, LegacyValuesOpenUnderAnyRingKeyWhateverTheBinding) {
  Cipher c = ring(keyOf('a'), {keyOf('b')});
  EXPECT_EQ(errorOf(c.DecryptField(legacyValue(keyOf('a'), "one"), "user-1", "phone")), "<ok: one>");
  EXPECT_EQ(errorOf(c.DecryptField(legacyValue(keyOf('b'), "two"), "", "")), "<ok: two>");
  EXPECT_EQ(errorOf(c.DecryptField(legacyValue(keyOf('z'), "three"), "x", "y")), "decrypt failed");
  EXPECT_TRUE(c.NeedsReseal(legacyValue(keyOf('a'), "one")));
}

TEST(CipherSeal, MalformedValuesGiveTheirErrors) {
  Cipher c = ring(keyOf('a'));
  std::string good = *c.EncryptField("secret", "r", "f");
  auto p = parts(good);
  std::string id = p[1];
  std::string damaged = p[3];
  // The first character: the last one may carry only unused bits.
  damaged.front() = damaged.front() == 'A' ? 'B' : 'A';
  std::string shortNonce = base64UrlEncode(std::string(8, 'n'));
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"", "unsupported encrypted value format"},
      {good + ".extra", "unsupported encrypted value format"},
      {"v3." + id + "." + p[2] + "." + p[3], "unsupported encrypted value format"},
      {"v2." + id + "." + p[2], "unsupported encrypted value format"},
      {"v1.a.b.c", "unsupported encrypted value format"},
      {"v2.AAAAAAAA." + p[2] + "." + p[3], "decrypt failed: the key that wrote this value is not in the keyring"},
      {"v2." + id + ".@@@." + p[3], "decode nonce: illegal base64 data at input byte 0"},
      {"v2." + id + "." + p[2] + ".ab=", "decode ciphertext: illegal base64 data at input byte 2"},
      {"v1.@." + p[3], "decode nonce: illegal base64 data at input byte 0"},
      {"v2." + id + "." + p[2] + "." + damaged, "decrypt failed"},
      {"v2." + id + "." + shortNonce + "." + p[3], "decrypt failed"},
      {"v2." + id + "." + p[2] + "." + base64UrlEncode("short"), "decrypt failed"},
      {"v2." + id + "." + p[2] + ".", "decrypt failed"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(errorOf(c.DecryptField(tc.value, "r", "f")), tc.want) << "value: " << tc.value;
  }
}

TEST(CipherSeal, ConcurrentSealsAndOpensDoNotInterfere) {
  Cipher c = ring(keyOf('a'), {keyOf('b')});
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string plain = "note " + std::to_string(t) + "/" + std::to_string(i);
        std::string record = "rec-" + std::to_string(t);
        auto v = c.EncryptField(plain, record, "body");
        auto back = v ? c.DecryptField(*v, record, "body") : base::Result<std::string>(v.error());
        if (!back || *back != plain) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

// --- the ring and re-keying ---

TEST(CipherRing, NewChecksKeyLengths) {
  auto bad = Cipher::New(std::string(31, 'a'), {});
  EXPECT_EQ(bad ? "<ok>" : bad.error().message(), "data encryption key must be exactly 32 bytes, got 31");
  auto badOlder = Cipher::New(keyOf('a'), {keyOf('b'), std::string(33, 'c')});
  EXPECT_EQ(badOlder ? "<ok>" : badOlder.error().message(),
            "older key 2: data encryption key must be exactly 32 bytes, got 33");
}

TEST(CipherRing, DuplicateKeysAreListedOnce) {
  Cipher c = ring(keyOf('a'), {keyOf('b'), keyOf('a'), keyOf('c'), keyOf('b')});
  EXPECT_THAT(c.KeyIDs(), ::testing::ElementsAre(KeyID(keyOf('a')), KeyID(keyOf('b')), KeyID(keyOf('c'))));
  EXPECT_EQ(c.PrimaryKeyID(), KeyID(keyOf('a')));
  EXPECT_EQ(KeyID(keyOf('a')).size(), 8u);
  EXPECT_NE(KeyID(keyOf('a')), KeyID(keyOf('b')));
}

TEST(CipherRing, ResealMovesOlderValuesToThePrimary) {
  Cipher before = ring(keyOf('o'));
  std::string old = *before.EncryptField("+15551234567", "user-1", "phone");

  Cipher after = ring(keyOf('n'), {keyOf('o')});
  EXPECT_EQ(errorOf(after.DecryptField(old, "user-1", "phone")), "<ok: +15551234567>");
  EXPECT_TRUE(after.NeedsReseal(old));

  auto first = after.Reseal(old, "user-1", "phone");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(parts(first->value)[1], after.PrimaryKeyID());
  EXPECT_FALSE(after.NeedsReseal(first->value));

  auto second = after.Reseal(first->value, "user-1", "phone");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->value, first->value);

  Cipher dropped = ring(keyOf('n'));
  EXPECT_EQ(errorOf(dropped.DecryptField(old, "user-1", "phone")),
            "decrypt failed: the key that wrote this value is not in the keyring");
  auto failed = dropped.Reseal(old, "user-1", "phone");
  EXPECT_EQ(failed ? "<ok>" : failed.error().message(),
            "decrypt failed: the key that wrote this value is not in the keyring");
  EXPECT_EQ(errorOf(dropped.DecryptField(first->value, "user-1", "phone")), "<ok: +15551234567>");
}

TEST(CipherRing, ResealFromRebindsToTheNewRecordAndField) {
  Cipher c = ring(keyOf('a'));
  std::string v = *c.EncryptField("first note", "staged-1", "body");

  auto moved = c.ResealFrom(v, "staged-1", "body", "note-7", "body");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(moved->changed);
  EXPECT_EQ(errorOf(c.DecryptField(moved->value, "note-7", "body")), "<ok: first note>");
  EXPECT_EQ(errorOf(c.DecryptField(moved->value, "staged-1", "body")), "decrypt failed");

  auto wrongSource = c.ResealFrom(v, "staged-2", "body", "note-7", "body");
  EXPECT_EQ(wrongSource ? "<ok>" : wrongSource.error().message(), "decrypt failed");

  auto empty = c.ResealFrom("", "a", "b", "c", "d");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value, "");
  EXPECT_FALSE(empty->changed);
}

TEST(CipherRing, NeedsResealTable) {
  Cipher c = ring(keyOf('a'), {keyOf('b')});
  std::string current = *c.EncryptField("x", "r", "f");
  std::string older = *ring(keyOf('b')).EncryptField("x", "r", "f");
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"", false}, {current, false}, {older, true}, {legacyValue(keyOf('a'), "x"), true},
      {"garbage", true}, {current + ".x", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.NeedsReseal(tc.value), tc.want) << "value: " << tc.value;
}

// --- blind indexes ---

TEST(CipherBlindIndex, MatchesUnderEveryRingKey) {
  Cipher old = ring(keyOf('o'));
  Cipher c = ring(keyOf('n'), {keyOf('o')});
  std::string idx = c.BlindIndex("ada@example.com");
  std::string oldIdx = old.BlindIndex("ada@example.com");
  EXPECT_EQ(idx.size(), 64u);
  EXPECT_EQ(idx.find_first_not_of("0123456789abcdef"), std::string::npos) << idx;
  EXPECT_NE(idx, oldIdx);

  struct Case {
    const Cipher* ring;
    std::string stored;
    std::string text;
    bool want;
  };
  Cipher dropped = ring(keyOf('n'));
  std::string upper = idx;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {&c, idx, "ada@example.com", true},
      {&c, oldIdx, "ada@example.com", true},
      {&c, upper, "ada@example.com", true},
      {&c, idx, "bob@example.com", false},
      {&dropped, oldIdx, "ada@example.com", false},
      {&c, "", "", false},
      {&c, "", "ada@example.com", false},
      {&c, "not hex", "ada@example.com", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.ring->BlindIndexMatches(tc.stored, tc.text), tc.want)
        << "stored '" << tc.stored << "' text '" << tc.text << "'";
  }
}

// --- key texts ---

TEST(Keys, ParseKeyForms) {
  std::string key = countingKey();
  std::string k31 = key.substr(0, 31);
  std::string k33 = key + "!";
  std::string upperHex = hexEncode(key);
  for (auto& ch : upperHex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string refused = "key must be 32 bytes encoded as base64url, base64, or 64 hex characters";
  // One key whose base64 form needs "-"/"_" vs "+"/"/" to tell the alphabets apart.
  std::string signs(32, '\xfb');
  struct Case {
    std::string text;
    std::string want;  // hex of the key, or the error
  };
  const Case cases[] = {
      {base64UrlEncode(key), hexEncode(key)},
      {base64StdEncode(key), hexEncode(key)},
      {hexEncode(key), hexEncode(key)},
      {upperHex, hexEncode(key)},
      {" \t" + base64UrlEncode(key) + "\r\n", hexEncode(key)},
      {"\xC2\xA0" + hexEncode(key) + "\xE3\x80\x80", hexEncode(key)},
      {base64UrlEncode(signs), hexEncode(signs)},
      {base64StdEncode(signs), hexEncode(signs)},
      {base64UrlEncode(k31), refused},
      {base64StdEncode(k31), refused},
      {hexEncode(k31), refused},
      {base64UrlEncode(k33), refused},
      {base64StdEncode(k33), refused},
      {hexEncode(k33), refused},
      {base64UrlEncode(signs) + "=", refused},
      {base64StdEncode(signs).substr(0, 43), refused},
      {hexEncode(key).substr(0, 63) + "g", refused},
      {"", "empty encryption key"},
      {"  \t\n ", "empty encryption key"},
      {"\xE2\x80\x83\xC2\x85", "empty encryption key"},
  };
  for (const auto& tc : cases) {
    auto got = ParseKey(tc.text);
    EXPECT_EQ(got ? hexEncode(*got) : got.error().message(), tc.want) << "text: '" << tc.text << "'";
  }
}

TEST(Keys, GeneratedKeysParse) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  auto parsed = ParseKey(*a);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->size(), 32u);
  EXPECT_TRUE(Cipher::New(*parsed, {}));
}

// --- hashes and tokens ---

TEST(Tokens, HashesAreSha256OfTheWholeText) {
  EXPECT_EQ(HashToken("vask_agent_abc"), "f1be90d9c42ab34c5ebf6cd7660812fde499b7806dd227457faf3bf41db212a7");
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashCode("att-1", "123456"), "6f8a12be9618f3cf4943274a663d77b53e2992b1fd9a0644127c69e74fcac901");
}

TEST(Tokens, HmacSha256KnownAnswers) {
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexEncode(hmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Tokens, RandomTokenLengthsAndAlphabet) {
  struct Case {
    std::string prefix;
    size_t bytes;
    size_t length;
  };
  const Case cases[] = {
      {"vask_sess_", 32, 53}, {"vask_agent_", 32, 54}, {"vask_inv_", 24, 41}, {"vask_pk_", 18, 32},
      {"vaska_", 32, 49},     {"vask_acsetup_", 32, 56}, {"", 16, 22},
  };
  for (const auto& tc : cases) {
    auto t = RandomToken(tc.prefix, tc.bytes);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->size(), tc.length) << *t;
    EXPECT_TRUE(t->starts_with(tc.prefix)) << *t;
    std::string rest = t->substr(tc.prefix.size());
    EXPECT_EQ(rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *t;
  }
  EXPECT_NE(*RandomToken("vask_agent_", 32), *RandomToken("vask_agent_", 32));
}

TEST(Tokens, ConstantTimeHexEqualTable) {
  std::string digest = HashToken("token");
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {digest, digest, true},
      {digest, upper, true},
      {digest, HashToken("other"), false},
      {digest, digest.substr(0, 62), false},
      {digest, "zz" + digest.substr(2), false},
      {digest, "not hex", false},
      {digest.substr(1), digest.substr(1), false},  // odd length does not decode
      {"", "", true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ConstantTimeHexEqual(tc.a, tc.b), tc.want) << "'" << tc.a << "' vs '" << tc.b << "'";
  }
}

}  // namespace
}  // namespace vask::cryptox
