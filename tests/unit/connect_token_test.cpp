/*
 * Tests the pairing token helpers and the LAN address writer: new_token gives 32 lowercase hex
 * digits and a new value each call, same_token is true only for identical whole strings, and
 * dotted writes four numbers in plain decimal.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "connect/lan.hpp"
#include "connect/token.hpp"

namespace ombrix::connect {
namespace {

TEST(PairingToken, Is32LowercaseHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = new_token();
    ASSERT_TRUE(token) << token.error();
    ASSERT_EQ(token->size(), 32U);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  // A repeated token would leave fewer than eight entries in the set.
  EXPECT_EQ(seen.size(), 8U);
}

TEST(PairingToken, ComparesWholeTexts) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string offered;
    bool same;
  };
  for (const Case& c : {
           Case{token, true},
           Case{"", false},
           Case{token.substr(0, 31), false},
           Case{token + "0", false},
           Case{"1123456789abcdef0123456789abcdef", false},
           Case{"0123456789abcdef0123456789abcdeF", false},
           Case{std::string("0123456789abcdef0123456789abcde\0", 32), false},
       }) {
    EXPECT_EQ(same_token(c.offered, token), c.same) << c.offered;
  }
  EXPECT_TRUE(same_token("", ""));
}

TEST(LanAddress, WritesDottedDecimal) {
  EXPECT_EQ(dotted({192, 168, 1, 50}), "192.168.1.50");
  EXPECT_EQ(dotted({10, 0, 0, 255}), "10.0.0.255");
}

}  // namespace
}  // namespace ombrix::connect
