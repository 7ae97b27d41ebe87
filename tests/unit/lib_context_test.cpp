// The application context: its fixed values, the embedded page files as the
// page server answers them, the default window icon and the thread it is built on.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <regex>
#include <stdexcept>

#include "lib/context.hpp"
#include "platform/shell/pages.hpp"
#include "support/app.hpp"

namespace ombrix {
namespace {

// Keys start with "/", so appending one gives the path of the built file under the dist directory.
std::string dist(const std::string& key) {
  return testing::read_file(std::string(OMBRIX_BINARY_DIR) + "/dist" + key);
}

// Hashes the bytes with SHA-256, base64-encodes the 32-byte digest and wraps it as 'sha256-…'; 44
// base64 characters plus the 8 of "'sha256-" and the closing quote give the 53 checked later.
std::string sha256_hash(const std::string& bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  // g_checksum_get_digest reads length as the buffer size and writes back the digest length, so it
  // must start at 32.
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string out = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return out;
}

// The one key that matches, e.g. "/assets/index-[A-Za-z0-9]{8}\\.js".
std::string key_matching(const lib::EmbeddedAssets& assets, const std::string& pattern) {
  // regex_match must cover the whole key; exactly one match is expected, and an empty string is
  // returned when none is found, so the lookups after it fail instead of reading an empty vector.
  std::vector<std::string> found;
  for (const auto& [key, stream] : assets.files) {
    if (std::regex_match(std::string(key), std::regex(pattern))) found.emplace_back(key);
  }
  EXPECT_EQ(found.size(), 1u) << pattern;
  return found.empty() ? std::string() : found.front();
}

TEST(EmbeddedAssets, HoldTheFourPageFilesUnderTheNamesThePageUses) {
  const lib::EmbeddedAssets assets = lib::embedded_assets();
  ASSERT_EQ(assets.files.size(), 4u);
  const std::string script = key_matching(assets, "/assets/index-[A-Za-z0-9]{8}\\.js");
  const std::string style = key_matching(assets, "/assets/index-[A-Za-z0-9]{8}\\.css");
  const std::string core = key_matching(assets, "/assets/core-[A-Za-z0-9]{8}\\.js");
  ASSERT_TRUE(assets.files.contains("/index.html"));

  const std::string page = *assets.get("/index.html");
  EXPECT_NE(page.find("src=\"" + script + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"" + style + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("type=\"module\""), std::string::npos);
  // The script imports the bridge relative to itself, in the same directory.
  const std::string relative = "./" + core.substr(std::string("/assets/").size());
  EXPECT_NE(assets.get(script)->find("import(\"" + relative + "\")"), std::string::npos);
  EXPECT_NE(assets.get(core)->find("export async function invoke(cmd, args"), std::string::npos);

  // Each get decompresses the stored stream to the built file, byte for byte.
  for (const auto& [key, stream] : assets.files) {
    const auto plain = assets.get(key);
    ASSERT_TRUE(plain) << key;
    EXPECT_EQ(*plain, dist(std::string(key))) << key;
    EXPECT_LT(stream.size(), plain->size()) << key;
  }
  // get is an exact lookup: a name without its hash, or a key without its leading slash, finds
  // nothing.
  EXPECT_FALSE(assets.get("/assets/index.js"));
  EXPECT_FALSE(assets.get("index.html"));

  // The two hashes come in the order script, then core, and hashes_for gives both of them for the
  // page.
  ASSERT_EQ(assets.script_hashes.size(), 2u);
  EXPECT_EQ(assets.script_hashes[0], sha256_hash(*assets.get(script)));
  EXPECT_EQ(assets.script_hashes[1], sha256_hash(*assets.get(core)));
  for (auto hash : assets.script_hashes) EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(assets.hashes_for("index.html"),
            (std::vector<std::string>(assets.script_hashes.begin(), assets.script_hashes.end())));
}

TEST(EmbeddedAssets, ACorruptStreamGivesNoFile) {
  // These bytes are not a valid compressed stream, so get returns no file instead of garbage; an
  // empty input also fails.
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  lib::EmbeddedAssets assets;
  assets.files.emplace("/index.html", garbage);
  EXPECT_FALSE(assets.get("/index.html"));
  EXPECT_FALSE(lib::brotli_decompress({}).ok());
}

// Any path that matches no file is answered with index.html as text/html, including "", "/",
// "/index" and a name without its hash.
TEST(PageServer, PathsTheTableLacksAnswerThePage) {
  lib::AppContext context = lib::build_context(lib::embedded_assets());
  const shell::Assets& assets = *context.assets;
  const std::string page = *assets.get("/index.html");
  std::string core;
  for (const auto& [key, plain] : assets.list()) {
    if (key.starts_with("/assets/core-")) core = key;
  }
  struct Case {
    std::string path;
    std::string key;
    std::string type;
  };
  // A trailing slash still finds the core script, "%2D" decodes to "-" so the encoded name
  // resolves to the same file, and the incomplete escape "%2" matches nothing and falls back to
  // the page; substr(13) drops "/assets/core-".
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/nothing/here", "/index.html", "text/html"},
      {"/assets/index.js", "/index.html", "text/html"},
      {core, core, "text/javascript"},
      {core + "/", core, "text/javascript"},
      {"/assets/core%2D" + core.substr(13), core, "text/javascript"},
      {"/assets/core%2", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    auto file = shell::find_page(assets, c.path);
    ASSERT_TRUE(file) << c.path;
    EXPECT_EQ(file->key, c.key) << c.path;
    EXPECT_EQ(file->content_type, c.type) << c.path;
    EXPECT_EQ(file->bytes, c.key == "/index.html" ? page : dist(c.key)) << c.path;
  }
}

// The window may show only addresses of the application's own origin.
TEST(PageServer, OnlyTheOwnOriginIsTheOwnPage) {
  // Only the ombrix scheme with host exactly localhost counts as the own page; a longer host,
  // userinfo, a port, another host, another scheme and the empty string are all refused.
  const std::pair<const char*, bool> cases[] = {
      {"ombrix://localhost/index.html", true},
      {"ombrix://localhost/", true},
      {"ombrix://localhost", true},
      {"ombrix://localhost.example/index.html", false},
      {"ombrix://localhost@127.0.0.1/", false},
      {"ombrix://localhost:80/", false},
      {"ombrix://other/index.html", false},
      {"http://127.0.0.1:7777/evil.html", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,<script>1</script>", false},
      {"", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(shell::is_own_page(uri), own) << uri;
}

// Scripts run only by the page's own hashes (and what they load), nothing
// inline, no frames; requests and pictures go only to loopback.
TEST(PageServer, ThePolicyAllowsOnlyThePagesOwnScripts) {
  auto assets = lib::embedded_assets();
  std::vector<std::string> hashes(assets.script_hashes.begin(), assets.script_hashes.end());
  const std::string policy = shell::content_policy(hashes);
  std::smatch scripts;
  ASSERT_TRUE(std::regex_search(policy, scripts, std::regex("script-src ([^;]*)")));
  // script-src lists the hashes in order followed by 'strict-dynamic', which lets scripts loaded
  // by those hashed scripts run.
  EXPECT_EQ(scripts[1].str(), hashes[0] + " " + hashes[1] + " 'strict-dynamic'");
  for (const char* directive :
       {"default-src 'none'", "frame-src 'none'", "object-src 'none'", "base-uri 'none'",
        "form-action 'none'", "connect-src http://127.0.0.1:*"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  // No directive may contain any source starting with "unsafe".
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  // The page loads its script by that hash.
  EXPECT_NE(
      dist("/index.html").find("integrity=\"" + hashes[0].substr(1, hashes[0].size() - 2) + "\""),
      std::string::npos);
  // With no hashes, no script may run at all.
  EXPECT_NE(shell::content_policy({}).find("script-src 'none';"), std::string::npos);
}

TEST(AppContext, CarriesTheApplicationsIdentityAndItsOneWindow) {
  lib::AppContext context = lib::build_context(lib::embedded_assets());
  EXPECT_EQ(context.product_name, "Ombrix");
  EXPECT_EQ(context.binary_name, "ombrix-app");
  EXPECT_EQ(context.version, "0.2.0");
  EXPECT_EQ(context.semver, (shell::SemVer{0, 2, 0, "", ""}));
  EXPECT_EQ(context.app_id, "app.tarnwick.ombrix");
  EXPECT_EQ(context.dev_url, (shell::Url{"http", "localhost", 1430, "/"}));
  EXPECT_EQ(context.dist_dir, "../dist");
  EXPECT_EQ(context.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.ico"}));
  EXPECT_EQ(context.package.name, "Ombrix");
  EXPECT_EQ(context.package.package_name, "ombrix-app");
  EXPECT_EQ(context.package.version, context.semver);
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description,
            "Eyes for an AI agent \u2014 a camera outside the computer");
  EXPECT_EQ(context.package.description.size(), 54u);

  ASSERT_EQ(context.windows.size(), 1u);
  const shell::WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Ombrix");
  EXPECT_EQ(main.width, 760);
  EXPECT_EQ(main.height, 720);
  EXPECT_EQ(main.min_width, 420);
  EXPECT_EQ(main.min_height, 480);
  // The optional maximum sizes and position are all unset.
  EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y);
  EXPECT_TRUE(main.create && main.visible && main.focus && main.resizable && main.decorations);
  EXPECT_FALSE(main.center || main.fullscreen || main.maximized || main.always_on_top ||
               main.skip_taskbar || main.incognito || main.zoom_hotkeys);
}

TEST(AppContext, TheDefaultWindowIconIsThe32PixelIconDecoded) {
  lib::AppContext context = lib::build_context(lib::embedded_assets());
  const shell::Image& icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes of RGBA give 4096 bytes, 128 per row.
  ASSERT_EQ(icon.rgba.size(), 4096u);

  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(
      (std::string(OMBRIX_SOURCE_DIR) + "/icons/32x32.png").c_str(), &error);
  ASSERT_NE(png, nullptr) << (error ? error->message : "");
  // Four channels means the PNG decodes to RGBA, the same layout as the icon.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(png), 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(png);
  const int stride = gdk_pixbuf_get_rowstride(png);
  // Rows are compared one by one because a pixbuf row may be padded out to its rowstride, which
  // can exceed the 128 bytes of pixel data.
  for (int row = 0; row < 32; ++row) {
    EXPECT_EQ(std::memcmp(pixels + row * stride, icon.rgba.data() + row * 128, 128), 0) << row;
  }
  g_object_unref(png);
  // The outline: a dark square, opaque in its middle, transparent at its corners.
  EXPECT_EQ(icon.rgba[3], 0);
  EXPECT_EQ(icon.rgba[(16 * 32 + 3) * 4 + 3], 255);
}

TEST(ContextThread, BuildsTheContextOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  lib::ContextSlot slot;
  slot.assets = lib::embedded_assets();
  // The build callback measures the stack of the thread it runs on, so the check below sees the
  // thread make_context creates, not the test's thread.
  slot.build = [&stack](lib::EmbeddedAssets assets) {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return lib::build_context(std::move(assets));
  };
  lib::AppContext context = lib::make_context(std::move(slot));
  // 8 × 1024 × 1024 = 8388608 bytes.
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_EQ(context.product_name, "Ombrix");
  EXPECT_EQ(context.assets->list().size(), 4u);
}

TEST(ContextThreadDeathTest, AFailingBuildEndsTheProcessWithStatus101) {
  // The threadsafe style re-executes the test binary for the child instead of only forking, which
  // suits a test that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception thrown from build must end the process with status 101 and that message on
  // stderr, rather than reach the caller.
  EXPECT_EXIT(
      {
        lib::ContextSlot slot;
        slot.build = [](lib::EmbeddedAssets) -> lib::AppContext { throw std::runtime_error("no"); };
        lib::make_context(std::move(slot));
      },
      ::testing::ExitedWithCode(101), "application context panicked during creation");
}

// A version needs three numeric parts without leading zeros; a pre-release or build part, once its
// separator appears, must be non-empty with no empty dot-separated piece; a prefix, trailing space
// or number too large is refused.
TEST(SemVer, ReadsVersionsAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    bool ok;
    shell::SemVer version;
  };
  const Case cases[] = {
      {"0.2.0", true, {0, 2, 0, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", true, {1, 0, 0, "alpha.1", ""}},
      {"1.0.0+build.7", true, {1, 0, 0, "", "build.7"}},
      {"1.0.0-rc-1+x", true, {1, 0, 0, "rc-1", "x"}},
      {"1.0", false, {}},
      {"01.0.0", false, {}},
      {"1.0.0-", false, {}},
      {"1.0.0-a..b", false, {}},
      {"1.0.0+", false, {}},
      {"1.0.0 ", false, {}},
      {"v1.0.0", false, {}},
      {"1.0.99999999999999999999", false, {}},
  };
  for (const Case& c : cases) {
    auto read = shell::parse_semver(c.text);
    EXPECT_EQ(read.ok(), c.ok) << c.text;
    // value() is read only when the parse and the case both expect success, so a wrong ok result
    // is reported without reading a missing value.
    if (read && c.ok) {
      EXPECT_EQ(read.value(), c.version) << c.text;
    }
  }
}

// An address needs a scheme and a host; the port is optional but must be digits within range when
// its colon is present, and a missing path reads as "/".
TEST(Url, ReadsAbsoluteAddresses) {
  EXPECT_EQ(shell::parse_url("http://localhost:1430/").value(),
            (shell::Url{"http", "localhost", 1430, "/"}));
  EXPECT_EQ(shell::parse_url("ombrix://localhost").value(),
            (shell::Url{"ombrix", "localhost", std::nullopt, "/"}));
  for (const char* bad : {"localhost:1430", "://x/", "http://:80/", "http://x:/", "http://x:99999/",
                          "http://x:8a/"}) {
    EXPECT_FALSE(shell::parse_url(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace ombrix
