/*
 * Tests the registered camera sources of an App: add_source trims and checks a name and URL and
 * keeps the list with the newest last, and find_source looks one up by exact name. Each test runs
 * under its own temporary XDG_CONFIG_HOME, so saves and Store::load touch only that directory. A
 * refusal leaves the list untouched, while a failed save keeps the change in memory. URLs added
 * with Registrar::network also face a rule against hosts that mean this computer.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/sources.hpp"
#include "support/app.hpp"

using namespace ombrix;
using namespace ombrix::api;

namespace {

// The app is built in the constructor from empty settings and store, before SetUp sets
// XDG_CONFIG_HOME; TearDown clears the variable so later tests see none.
class Sources : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", config.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  std::vector<Source> list() { return app->store.copy().sources; }

  ombrix::testing::TempDir config;
  AppHandle app = make_app({}, {});
};

// The refusal text for any name holding something other than letters, digits, - and _.
const std::string NAME_RULE =
    "a source name must be letters, numbers, - or _ (it becomes device net:<name>)";

}  // namespace

TEST_F(Sources, NamesAndUrlsAreTrimmedOfEveryKindOfWhiteSpace) {
  struct Case {
    std::string name, url, stored_name, stored_url;
  } cases[] = {
      {" phone ", " http://10.0.0.2:8080/shot.jpg ", "phone", "http://10.0.0.2:8080/shot.jpg"},
      {"\t\n\r\v\fa", "rtsp://cam\u3000", "a", "rtsp://cam"},
      {"\u00a0b\u2028", "\u0085https://x\u2029", "b", "https://x"},
      {"\u1680\u2000\u200a\u202f\u205fc", "http://", "c", "http://"},
  };
  for (const auto& c : cases) {
    auto added = add_source(*app, c.name, c.url);
    ASSERT_TRUE(added) << added.error();
    // add_source returns the whole list, so back() is the entry just added.
    EXPECT_EQ(added->back(), (Source{c.stored_name, c.stored_url}));
  }
  // A zero-width space is not white space, so it stays and breaks the name rule.
  EXPECT_EQ(add_source(*app, "\u200bd", "http://x").error(), NAME_RULE);
}

TEST_F(Sources, BadNamesAreRefusedBeforeBadUrls) {
  struct Case {
    std::string name, url, error;
  } cases[] = {
      {"", "http://x", NAME_RULE},
      {"   ", "http://x", NAME_RULE},
      {"front.door", "ftp://x", NAME_RULE},
      {"front door", "http://x", NAME_RULE},
      {"caméra", "http://x", NAME_RULE},
      {"ok", "HTTP://x", "'HTTP://x' is not a camera URL — expected http://, https:// or rtsp://"},
      {"ok", " ftp://x ", "'ftp://x' is not a camera URL — expected http://, https:// or rtsp://"},
      {"ok", "", "'' is not a camera URL — expected http://, https:// or rtsp://"},
  };
  for (const auto& c : cases) {
    auto added = add_source(*app, c.name, c.url);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error(), c.error);
  }
  EXPECT_TRUE(list().empty());
}

// Re-adding "phone" removes its old entry and appends the new one, so phone, Phone, door becomes
// Phone, door, phone; "Phone" stays apart because names compare with case. Store::load reads the
// saved file back, showing the list was written.
TEST_F(Sources, ARepeatedNameMovesToTheEndWithItsNewUrlAndCaseCounts) {
  ASSERT_TRUE(add_source(*app, "phone", "http://a"));
  ASSERT_TRUE(add_source(*app, "Phone", "http://b"));
  ASSERT_TRUE(add_source(*app, "door", "rtsp://c"));
  auto added = add_source(*app, "phone", "http://d");
  ASSERT_TRUE(added);
  const std::vector<Source> expected = {
      {"Phone", "http://b"}, {"door", "rtsp://c"}, {"phone", "http://d"}};
  EXPECT_EQ(added.value(), expected);
  EXPECT_EQ(Store::load().sources, expected);
}

// The name is quoted as given, so an empty name leaves two spaces in the example command.
TEST_F(Sources, FindingASourceNeedsTheExactName) {
  ASSERT_TRUE(add_source(*app, "phone", "http://a"));
  EXPECT_EQ(find_source(*app, "phone").value(), "http://a");
  auto missing = find_source(*app, "Phone");
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message,
            "no camera source named 'Phone'. Register it first, e.g. ombrix add-source Phone "
            "http://192.168.1.50:8080/shot.jpg");
  EXPECT_EQ(find_source(*app, "").error().message,
            "no camera source named ''. Register it first, e.g. ombrix add-source  "
            "http://192.168.1.50:8080/shot.jpg");
}

// Pointing XDG_CONFIG_HOME at a plain file makes the save fail with the system's message, yet the
// new source stays in the app's list; TearDown still clears the variable.
TEST_F(Sources, AFailedSaveKeepsTheChangeInMemory) {
  ombrix::testing::write_file(config.path() / "file", "x");
  setenv("XDG_CONFIG_HOME", (config.path() / "file").c_str(), 1);
  auto added = add_source(*app, "phone", "http://a");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "Not a directory (os error 20)");
  EXPECT_EQ(list(), (std::vector<Source>{{"phone", "http://a"}}));
}

// Line breaks, spaces, DEL and NUL anywhere in a URL are refused. The NUL case passes its length,
// 18, so the byte and the x after it survive. The bound: a 16-byte prefix plus 2033 is 2049,
// refused; plus 2032 is exactly 2048, taken.
TEST_F(Sources, UrlsThatCouldCarryMoreThanOneRequestAreRefused) {
  const std::string controls = "a camera URL may not contain spaces or control characters";
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://10.0.0.5/x\r\nPOST /api/settings HTTP/1.1", controls},
      {"http://10.0.0.5/x\nHost: y", controls},
      {"rtsp://10.0.0.5/a b", controls},
      {"http://10.0.0.5/\x7f", controls},
      {std::string("http://10.0.0.5/\0x", 18), controls},
      {"http://10.0.0.5/" + std::string(2033, 'a'),
       "a camera URL may be at most 2048 bytes long (this one has 2049)"},
  };
  for (const auto& c : cases) {
    // Both registrars get the same refusal, so these checks hold wherever the URL came from.
    for (Registrar from : {Registrar::local, Registrar::network}) {
      auto added = add_source(*app, "cam", c.url, from);
      ASSERT_FALSE(added) << c.url;
      EXPECT_EQ(added.error(), c.error);
    }
  }
  EXPECT_TRUE(list().empty());
  // At the bound exactly, it is taken.
  EXPECT_TRUE(add_source(*app, "cam", "http://10.0.0.5/" + std::string(2032, 'a')));
}

// The list spells hosts on this computer or link-local in many ways: loopback in several numeric
// notations, localhost names in any case, with a trailing dot or as a subdomain, IPv6 loopback and
// unspecified addresses, user info before a bracketed host, and a zone index. Each is refused from
// the network.
TEST_F(Sources, FromTheNetworkACameraMustBeAnotherDevice) {
  const std::vector<std::string> own = {
      "http://127.0.0.1:8080/shot.jpg",
      "http://127.8.9.10/x",
      "http://127.1/x",
      "http://2130706433/x",
      "http://0x7f000001/x",
      "http://0177.0.0.1/x",
      "http://localhost/x",
      "http://LOCALHOST./x",
      "rtsp://a.localhost/x",
      "http://u:p@[::1]:80/x",
      "http://[::ffff:127.0.0.1]/x",
      "http://169.254.1.2/x",
      "http://[fe80::1%25eth0]/x",
      "http://[FE80::abcd]/x",
      "http://0.0.0.0/x",
      "http://[::]/x",
      "http://0/x",
  };
  for (const auto& url : own) {
    auto added = add_source(*app, "cam", url, Registrar::network);
    ASSERT_FALSE(added) << url;
    EXPECT_NE(added.error().find("a camera registered from the network must be another device"),
              std::string::npos)
        << url << ": " << added.error();
    // From this computer, its own cameras are fine.
    EXPECT_TRUE(add_source(*app, "cam", url, Registrar::local)) << url;
  }
  // The message quotes the host alone, without scheme, port or path.
  EXPECT_EQ(add_source(*app, "cam", "http://127.0.0.1/x", Registrar::network).error(),
            "'127.0.0.1' is this computer or a link-local address: a camera registered from the "
            "network must be another device on it");
  for (const std::string url :
       {"http://10.0.0.5:8080/shot.jpg", "http://192.168.1.50/x", "rtsp://cam.example:554/s",
        "http://[2001:db8::5]/x", "http://128.0.0.1/x", "http://169.253.1.1/x",
        "http://localhost.example/x"}) {
    EXPECT_TRUE(add_source(*app, "cam", url, Registrar::network)) << url;
  }
}
