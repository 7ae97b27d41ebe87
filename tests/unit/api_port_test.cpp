/*
 * Checks that port() reads OMBRIX_PORT only as decimal digits with at most one leading plus,
 * within 0 to 65535, and falls back to 7777 for anything else, an unset variable included.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "api/port.hpp"

TEST(ApiPort, ReadsOnlyPlainDecimalNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 7777},
      {"", 7777},
      {"+", 7777},
      {"-1", 7777},
      {" 8080", 7777},
      {"8080 ", 7777},
      {"0x1f90", 7777},
      {"65536", 7777},
      {"++8080", 7777},
      {"99999999999999999999", 7777},
      {"\xff", 7777},
      {"8080", 8080},
      {"+8080", 8080},
      {"008080", 8080},
      {"65535", 65535},
      {"0", 0},
      {"00000000000000000000007", 7},
  };
  // Each case sets or clears the variable before asking; it is cleared at the end so later tests
  // see the default.
  for (const auto& c : cases) {
    if (c.value)
      setenv("OMBRIX_PORT", c.value->c_str(), 1);
    else
      unsetenv("OMBRIX_PORT");
    EXPECT_EQ(ombrix::api::port(), c.port) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
  unsetenv("OMBRIX_PORT");
}
