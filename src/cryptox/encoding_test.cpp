#include <gtest/gtest.h>

#include <string>

#include "cryptox/cipher.hpp"

namespace vask::cryptox {
namespace {

std::string show(const base::Result<std::string>& r) { return r ? "<ok: " + hexEncode(*r) + ">" : r.error().message(); }

std::string ok(std::string_view bytes) { return "<ok: " + hexEncode(bytes) + ">"; }

TEST(Encoding, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(show(base64UrlDecode(base64UrlEncode(bytes))), ok(bytes)) << "n=" << n;
    EXPECT_EQ(show(base64StdDecode(base64StdEncode(bytes))), ok(bytes)) << "n=" << n;
    EXPECT_EQ(show(hexDecode(hexEncode(bytes))), ok(bytes)) << "n=" << n;
    bytes.push_back(static_cast<char>(n * 37 + 250));
  }
  EXPECT_EQ(base64UrlEncode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(base64StdEncode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(base64StdEncode("ab"), "YWI=");
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
}

TEST(Encoding, UnpaddedUrlDecodingIsStrict) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"YWI", ok("ab")},
      {"YW\r\nI", ok("ab")},  // line breaks are skipped, as Go's decoder does
      {"YWI=", "illegal base64 data at input byte 3"},
      {"+/+/", "illegal base64 data at input byte 0"},
      {"YWJj Y", "illegal base64 data at input byte 4"},
      {"YWJjY", "illegal base64 data at input byte 4"},  // a lone trailing character is no byte
  };
  for (const auto& tc : cases) EXPECT_EQ(show(base64UrlDecode(tc.text)), tc.want) << "text: " << tc.text;
}

TEST(Encoding, PaddedStdDecodingRequiresCorrectPadding) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"YWI=", ok("ab")},
      {"YQ==", ok("a")},
      {"YQ=\n=", ok("a")},
      {"+/+/", ok("\xfb\xff\xbf")},
      {"YWI", "illegal base64 data at input byte 0"},
      {"YQ=", "illegal base64 data at input byte 3"},
      {"Y===", "illegal base64 data at input byte 1"},
      {"YQ=a", "illegal base64 data at input byte 2"},
      {"YWI=YWI=", "illegal base64 data at input byte 4"},
      {"-_-_", "illegal base64 data at input byte 0"},
  };
  for (const auto& tc : cases) EXPECT_EQ(show(base64StdDecode(tc.text)), tc.want) << "text: " << tc.text;
}

TEST(Encoding, HexDecodingAcceptsEitherCase) {
  EXPECT_EQ(show(hexDecode("aBcD")), ok("\xab\xcd"));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_FALSE(hexDecode("0x12"));
}

}  // namespace
}  // namespace vask::cryptox
