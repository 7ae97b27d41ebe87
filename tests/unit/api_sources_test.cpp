#include <gtest/gtest.h>

#include <cstdlib>

#include "api/sources.hpp"
#include "support/app.hpp"

using namespace ombrix;
using namespace ombrix::api;

namespace {

class Sources : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", config.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  std::vector<Source> list() { return app->store.copy().sources; }

  ombrix::testing::TempDir config;
  AppHandle app = make_app({}, {});
};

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

TEST_F(Sources, AFailedSaveKeepsTheChangeInMemory) {
  ombrix::testing::write_file(config.path() / "file", "x");
  setenv("XDG_CONFIG_HOME", (config.path() / "file").c_str(), 1);
  auto added = add_source(*app, "phone", "http://a");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "Not a directory (os error 20)");
  EXPECT_EQ(list(), (std::vector<Source>{{"phone", "http://a"}}));
}
