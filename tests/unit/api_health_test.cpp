// The health reply's body, written straight out, against the free JSON object
// it stands for, as the reply writer would write that object: the same bytes
// for every text a device id may hold.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/routes.hpp"
#include "platform/json/write.hpp"

namespace ombrix::api {
namespace {

// Reference body: builds the same health object as a generic nlohmann::json value and writes it
// with the project's compact writer. nlohmann::json keeps object keys in a sorted map, so the
// reference has sorted keys whatever the insertion order here.
std::string as_free_object(const Settings& settings, std::uint16_t port) {
  nlohmann::json copy = nlohmann::json::object();
  copy["device"] = settings.device;
  copy["width"] = settings.width;
  copy["height"] = settings.height;
  copy["focusOnStart"] = settings.focusOnStart;
  copy["startMinimised"] = settings.startMinimised;
  nlohmann::json health = nlohmann::json::object();
  health["ok"] = true;
  health["port"] = port;
  health["service"] = "ombrix";
  health["settings"] = std::move(copy);
  // The version text must equal the one health_body writes, or every case fails.
  health["version"] = "0.2.0";
  return json::write_compact(health);
}

// The device text walks the escaping classes: printable ASCII and DEL, quote and backslash, the
// short escapes, other control bytes, multi-byte UTF-8 and bytes that are not UTF-8; health_body
// must give the writer's exact bytes for each. The NUL case is built with explicit lengths, since
// a literal would end at the NUL.
TEST(HealthBody, IsTheFreeObjectWithItsKeysSorted) {
  struct Case {
    const char* name;
    std::string device;
    // Widths and heights run to 4294967295 and ports to 65535, so every number must be written in
    // full.
    std::uint32_t width, height;
    bool focus, minimised;
    std::uint16_t port;
  } cases[] = {
      {"the defaults", "", 1920, 1080, false, false, 7777},
      {"a camera and both flags", "0", 1, 0, true, true, 0},
      {"the largest numbers", "net:door", 4294967295u, 4294967295u, false, true, 65535},
      {"blanks, DEL and the rest of ASCII", " ~\x7f!#$%&'()*+,-./:;<=>?@[]^_`{|}", 640, 480, false,
       false, 80},
      {"quotes and backslashes", "a\"b\\c/d", 640, 480, true, false, 1},
      {"every short escape", "\b\f\n\r\t", 640, 480, false, false, 80},
      {"other control characters", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'), 640,
       480, false, false, 80},
      {"text beyond ASCII", "live:téléphone ✓ 𝄞", 640, 480, false, false, 80},
      {"bytes that are not UTF-8", "net:\xff\xfe x \xc3", 640, 480, false, false, 80},
  };
  // Each case fills a default Settings field by field and compares the two bodies as whole
  // strings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.device = c.device;
    settings.width = c.width;
    settings.height = c.height;
    settings.focusOnStart = c.focus;
    settings.startMinimised = c.minimised;
    EXPECT_EQ(health_body(settings, c.port), as_free_object(settings, c.port));
  }
}

}  // namespace
}  // namespace ombrix::api
