/*
 * Checks that Base64Encode and Base64Decode undo each other and that decoding is strict. Strict
 * decoding means bad input fails with a message naming the zero-based byte offset where decoding
 * stopped.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, RoundTrip) {
  // Lengths 0 to 6 cover every remainder modulo three, so no padding, one '=' and two '=' are each
  // round-tripped. The three-byte string is built with an explicit length so its embedded NUL is
  // kept.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff\x10", 3)}) {
    auto enc = Base64Encode(s);
    auto dec = Base64Decode(enc);
    // ASSERT ends this case before *dec is read from an error result.
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

TEST(Base64, StrictRejects) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},  // not a multiple of four
      {"Zm8", "illegal base64 data at input byte 3"},
      {"Zm==Zm9v", "illegal base64 data at input byte 2"},  // padding in the middle
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v\n", "illegal base64 data at input byte 5"},  // no white space
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9-", "illegal base64 data at input byte 3"},  // URL alphabet
      {"Zm9=", "illegal base64 data at input byte 2"},  // non-zero pad bits
      {"Zn==", "illegal base64 data at input byte 1"},
      {"Zm=v", "illegal base64 data at input byte 3"},
  };
  // For a three-character input the reported offset 3 is the end of the input, one past the last
  // character.
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace base
