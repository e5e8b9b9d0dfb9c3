#include "base/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::base::http {
namespace {

// The body curl -F writes for two fields and a file.
const std::string kCurlBody =
    "--------------------------d74496d66958873e\r\n"
    "Content-Disposition: form-data; name=\"message\"\r\n\r\n"
    "Export does nothing\r\nsecond line\r\n"
    "--------------------------d74496d66958873e\r\n"
    "Content-Disposition: form-data; name=\"kind\"\r\n\r\n"
    "bug\r\n"
    "--------------------------d74496d66958873e\r\n"
    "Content-Disposition: form-data; name=\"shot\"; filename=\"a.png\"\r\n"
    "Content-Type: image/png\r\n\r\n"
    "\x89PNG\r\n"
    "--------------------------d74496d66958873e--\r\n";
const std::string kCurlType = "multipart/form-data; boundary=------------------------d74496d66958873e";

TEST(Form, MultipartFieldsKeepTheirBytesAndFilesAreLeftOut) {
  auto v = parseForm(kCurlType, kCurlBody);
  ASSERT_TRUE(v);
  EXPECT_EQ(firstValue(*v, "message"), "Export does nothing\r\nsecond line");
  EXPECT_EQ(firstValue(*v, "kind"), "bug");
  EXPECT_EQ(v->count("shot"), 0u);
}

TEST(Form, MultipartVariantsReadTheSame) {
  struct Case {
    const char* name;
    std::string type, body;
    std::vector<std::string> values;  // of "a"; empty when the form is unreadable
  };
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  const Case cases[] = {
      {"quoted boundary, preamble, padding", "Multipart/Form-Data; charset=utf-8; boundary=\"b c\"",
       "ignored\r\n--b c  \r\n" + part + "1\r\n--b c\r\n" + part + "2\r\n--b c--", {"1", "2"}},
      {"empty value", "multipart/form-data; boundary=x", "--x\r\n" + part + "\r\n--x--\r\n", {""}},
      {"escaped quote in the name", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nv\r\n--x\r\n" + part + "z\r\n--x--", {"z"}},
      {"no boundary", "multipart/form-data", "--x\r\n" + part + "1\r\n--x--", {}},
      {"cut before the closing delimiter", "multipart/form-data; boundary=x", "--x\r\n" + part + "1", {}},
      {"part without a name", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data\r\n\r\n1\r\n--x--", {}},
      {"not form-data", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--x--", {}},
      {"urlencoded", "application/x-www-form-urlencoded; charset=UTF-8", "a=1+2&a=%C3%A9", {"1 2", "\xc3\xa9"}},
      {"urlencoded with a bad escape", "application/x-www-form-urlencoded", "a=%zz", {}},
  };
  for (const auto& c : cases) {
    auto v = parseForm(c.type, c.body);
    if (c.values.empty()) {
      EXPECT_FALSE(v) << c.name;
      continue;
    }
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ((*v)["a"], c.values) << c.name;
  }
}

TEST(Form, OnlyTheTwoFormTypesAreForms) {
  EXPECT_TRUE(isFormContentType(" APPLICATION/x-www-form-urlencoded"));
  EXPECT_TRUE(isFormContentType("multipart/form-data; boundary=x"));
  EXPECT_FALSE(isFormContentType("application/json"));
  EXPECT_FALSE(isFormContentType("text/plain; multipart/form-data"));
}

}  // namespace
}  // namespace vask::base::http
