// The settings and health routes of the real program, over real HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "support/app.hpp"
#include "support/desktop.hpp"

namespace fs = std::filesystem;
using namespace ombrix::testing;

namespace {

// The compact reply body for a record that holds only defaults. Keys come in field order: device,
// width, height, focusOnStart, startMinimised. A first run with no file answers exactly this text.
const std::string DEFAULTS =
    R"({"device":"","width":1920,"height":1080,"focusOnStart":false,"startMinimised":false})";

// The same default record as the program writes it to settings.json: two-space indent, one key per
// line, and no newline after the closing brace.
const std::string DEFAULTS_FILE =
    "{\n  \"device\": \"\",\n  \"width\": 1920,\n  \"height\": 1080,\n"
    "  \"focusOnStart\": false,\n  \"startMinimised\": false\n}";

// Builds the expected health reply, whose keys are alphabetical (ok, port, service, settings,
// version). The settings must be passed with sorted keys, unlike /api/settings. For port 8080 and
// settings S it gives {"ok":true,"port":8080,"service":"ombrix","settings":S,"version":"0.2.0"}.
std::string health_body(unsigned port, const std::string& settings) {
  return R"({"ok":true,"port":)" + std::to_string(port) + R"(,"service":"ombrix","settings":)" +
         settings + R"(,"version":"0.2.0"})";
}

}  // namespace

TEST(SettingsRoutes, FirstRunAnswersTheDefaultsInFieldOrder) {
  TempDir config;
  AppProcess app(config.path());
  auto reply = app.get("/api/settings");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  EXPECT_EQ(reply.body, DEFAULTS);
  // A GET on a fresh configuration directory must not create the program's ombrix subdirectory.
  EXPECT_FALSE(fs::exists(config.path() / "ombrix")) << "reading writes nothing";
}

// The inner block ends the first process, so the later process on the same directory can only know
// the record it reads back from settings.json.
TEST(SettingsRoutes, SavingReplacesTheWholeRecordAndKeepsItAcrossARestart) {
  TempDir config;
  fs::path file = config.path() / "ombrix" / "settings.json";
  {
    AppProcess app(config.path());
    // width and focusOnStart are omitted here, so they take 1920 and false.
    auto first =
        app.post_json("/api/settings", R"({"device":"0","height":720,"startMinimised":true})");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(
        first.body,
        R"({"device":"0","width":1920,"height":720,"focusOnStart":false,"startMinimised":true})");

    // Omitted keys fall back to their defaults, not to what was held before;
    // unknown keys are dropped and text after the value is ignored.
    auto second = app.post_json("/api/settings", R"({"width":640,"nonce":[1,{"a":2}]} trailing)");
    EXPECT_EQ(second.status, 200);
    const std::string expected =
        R"({"device":"","width":640,"height":1080,"focusOnStart":false,"startMinimised":false})";
    EXPECT_EQ(second.body, expected);
    EXPECT_EQ(app.get("/api/settings").body, expected);
    // Each accepted save rewrites the whole file in the pretty form, with defaults written out in
    // full.
    EXPECT_EQ(read_file(file),
              "{\n  \"device\": \"\",\n  \"width\": 640,\n  \"height\": 1080,\n"
              "  \"focusOnStart\": false,\n  \"startMinimised\": false\n}");

    // The array form in field order is a record too.
    auto array = app.post_json("/api/settings", R"(["live:phone", 0, 0, true])");
    // The four array elements fill device, width, height and focusOnStart in that order. The
    // missing fifth, startMinimised, falls back to false.
    EXPECT_EQ(
        array.body,
        R"({"device":"live:phone","width":0,"height":0,"focusOnStart":true,"startMinimised":false})");
  }
  // A new process on the same directory must answer the last record saved by the previous one.
  AppProcess again(config.path());
  EXPECT_EQ(
      again.get("/api/settings").body,
      R"({"device":"live:phone","width":0,"height":0,"focusOnStart":true,"startMinimised":false})");
}

TEST(SettingsRoutes, TheEmptyObjectSavesTheDefaults) {
  TempDir config;
  AppProcess app(config.path());
  auto reply = app.post_json("/api/settings", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, DEFAULTS);
  EXPECT_EQ(read_file(config.path() / "ombrix" / "settings.json"), DEFAULTS_FILE);
}

TEST(SettingsRoutes, ARejectedBodyChangesNothing) {
  TempDir config;
  AppProcess app(config.path());
  // width 800 is saved first so that the final GET proves no rejected body reset or changed a
  // non-default record.
  ASSERT_EQ(app.post_json("/api/settings", R"({"width":800})").status, 200);
  // Only a prefix of each reply is compared; the full text is pinned just where the case lists it.
  struct Case {
    std::string body;
    int status;
    std::string prefix;
  } cases[] = {
      {R"({"width":1,"width":2})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"width":-1})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"width":640.5})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"focusOnStart":"yes"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"device":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"width":640)", 400, "Failed to parse the request body as JSON: "},
      {"", 400, "Failed to parse the request body as JSON: "},
      {R"({"width":"x")", 400,
       "Failed to parse the request body as JSON: the text ends before the value is complete at "
       "line 1 column 13"},
      {R"({"width":1,"width":2)", 400, "Failed to parse the request body as JSON: "},
      {R"({"device":{"a":}})", 400,
       "Failed to parse the request body as JSON: device.a: unexpected character '}' at line 1 "
       "column 16"},
      {R"({"width":1e400})", 422,
       "Failed to deserialize the JSON body into the target type: width: expected an integer "
       "from 0 to 4294967295, found the number 1e400 at line 1 column 10"},
      {"5", 422,
       "Failed to deserialize the JSON body into the target type: expected struct Settings, "
       "found the number 5 at line 1 column 1"},
  };
  // Well-formed JSON that does not fit the record answers 422: a duplicate key, a negative or
  // fractional or huge width, a wrong type, null or a bare number. Text that does not parse as
  // JSON answers 400, including a truncated object with a duplicate key.
  for (const auto& c : cases) {
    auto reply = app.post_json("/api/settings", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_TRUE(reply.body.starts_with(c.prefix)) << c.body << " -> " << reply.body;
  }
  // --data-binary without a Content-Type header makes curl send its form type, which the route
  // refuses with 415 before reading the body.
  auto untyped = app.curl("/api/settings", {"--data-binary", "{}"});  // curl's form type
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
  // After all the refusals above, the record still holds the width 800 saved at the start.
  EXPECT_EQ(
      app.get("/api/settings").body,
      R"({"device":"","width":800,"height":1080,"focusOnStart":false,"startMinimised":false})");
}

TEST(SettingsRoutes, AFailedSaveAnswersTheErrorAndKeepsTheNewValuesInMemory) {
  TempDir root;
  // The configuration directory lies under a regular file, so it cannot be made.
  write_file(root.path() / "blocker", "not a directory");
  AppProcess app(root.path() / "blocker");
  auto reply = app.post_json("/api/settings", R"({"device":"screen"})");
  // A failed write answers 400 with a JSON error object, unlike the text/plain replies for bodies
  // that are refused.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"x({"error":"Not a directory (os error 20)"})x");
  const std::string now =
      R"({"device":"screen","width":1920,"height":1080,"focusOnStart":false,"startMinimised":false})";
  // The new device is held in memory although the file could not be written, and the health route
  // reports it too.
  EXPECT_EQ(app.get("/api/settings").body, now);
  EXPECT_EQ(
      app.get("/api/health").body,
      health_body(
          app.port(),
          R"({"device":"screen","focusOnStart":false,"height":1080,"startMinimised":false,"width":1920})"));
}

TEST(SettingsRoutes, ASaveBeyondTheFileSizeLimitIs400AndKeepsTheChange) {
  TempDir config;
  const fs::path dir = config.path() / "ombrix";
  // The desktop the program shows its window on comes up first: its X server
  // must not inherit the limit.
  ombrix::testing::Desktop::shared();
  // The program starts under a file-size limit that no settings file fits.
  rlimit saved_limit{};
  // The test's own limit is kept so it can be restored. The program inherits the 16-byte limit,
  // which is smaller than any settings file.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  rlimit small = saved_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // optional lets the process be built inside try, so the limit is restored before any exception
  // is rethrown.
  std::optional<AppProcess> app;
  try {
    // Passing false leaves the listening wait to wait_until_listening, which runs only after the
    // test's own limit is back.
    app.emplace(config.path(), std::map<std::string, std::string>{}, false);
  } catch (...) {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    throw;
  }
  // The limit is restored before any further step, so the test's later writes are not capped at 16
  // bytes.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  ASSERT_TRUE(app->wait_until_listening()) << app->process().err();

  auto reply = app->post_json("/api/settings", R"({"device":"big"})");
  EXPECT_EQ(reply.status, 400);
  // errno 27 (EFBIG) is reported with the path of the file being written.
  EXPECT_EQ(reply.body, "{\"error\":\"write " + (dir / "settings.json").string() +
                            ": File too large (os error 27)\"}");
  EXPECT_EQ(
      app->get("/api/settings").body,
      R"({"device":"big","width":1920,"height":1080,"focusOnStart":false,"startMinimised":false})");
  // The ombrix directory exists but holds nothing: the partly written file is removed after the
  // failure.
  EXPECT_TRUE(fs::is_empty(dir)) << "no temporary file is left behind";
}

TEST(SettingsRoutes, AnUnreadableFileGivesTheDefaultsAndIsMovedAsideNotOverwritten) {
  TempDir config;
  fs::path file = config.path() / "ombrix" / "settings.json";
  // A duplicate key makes the file unreadable, just as the same text posted to the route is
  // refused.
  write_file(file, R"({"width":640,"width":800})");
  AppProcess app(config.path());
  EXPECT_EQ(app.get("/api/settings").body, DEFAULTS);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(file.string() + ".unread"), R"({"width":640,"width":800})");
  // An empty array is a record with every field at its default. Saving it writes a fresh file and
  // leaves the .unread copy as it was.
  ASSERT_EQ(app.post_json("/api/settings", "[]").status, 200);
  EXPECT_EQ(read_file(file), DEFAULTS_FILE);
  EXPECT_EQ(read_file(file.string() + ".unread"), R"({"width":640,"width":800})");
  // One line says what happened and where the file went.
  const std::string said = app.process().err();
  EXPECT_NE(said.find("[ombrix] settings.json could not be read ("), std::string::npos) << said;
  EXPECT_NE(said.find("it was moved to " + file.string() + ".unread"), std::string::npos) << said;
}

TEST(HealthRoute, AnswersServicePortSortedSettingsAndVersionOverBothProtocols) {
  TempDir config;
  // Keys in the file may come in any order. height and focusOnStart are missing, so they take 1080
  // and false.
  write_file(config.path() / "ombrix" / "settings.json",
             R"({"startMinimised":true,"device":"net:door","width":1280})");
  AppProcess app(config.path());
  const std::string expected = health_body(
      app.port(),
      R"({"device":"net:door","focusOnStart":false,"height":1080,"startMinimised":true,"width":1280})");
  auto one = app.get("/api/health");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, expected);
  // The same body must come back over HTTP/2 with prior knowledge, that is, without an upgrade
  // from HTTP/1.1.
  auto two = app.curl("/api/health", {"--http2-prior-knowledge"});
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.body, expected);
  // -I sends HEAD, so the body is empty while content-length still gives the size of the full GET
  // body.
  auto head = app.curl("/api/health", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(expected.size()));
}

namespace {

// The TCP port a process listens on, found through its socket descriptors.
unsigned short listening_port(pid_t pid) {
  // Socket descriptors link to targets like "socket:[12345]". substr(8, size - 9) strips
  // "socket:[" and "]"; for that target, 14 characters, it takes the 5 digits 12345.
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // Only IPv4 sockets are listed in this file; its first line is a header and is skipped.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
        inode;
    // State 0A is LISTEN. The local field is hex address:port, so "0100007F:1F90" gives 0x1F90,
    // which is 8080.
    if (state == "0A" && inodes.contains(inode))
      return static_cast<unsigned short>(
          std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  // 0 means the process holds no listening IPv4 socket yet; the caller keeps polling.
  return 0;
}

}  // namespace

TEST(HealthRoute, PortZeroIsReportedAsZeroWhileTheSystemChoosesOne) {
  TempDir config;
  // Port 0 lets the system choose. The health route still reports the configured 0, so the real
  // port is found from /proc.
  AppProcess app(config.path(), {{"OMBRIX_PORT", "0"}}, false);
  unsigned short real = 0;
  // Up to 500 tries 10 ms apart, about five seconds in all.
  for (int i = 0; i < 500 && real == 0; ++i) {
    real = listening_port(app.process().pid());
    if (real == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(real, 0);
  // curl is run directly against the discovered port because app.port() would give 0 here.
  Outcome reply = run({"curl", "-sS", "http://127.0.0.1:" + std::to_string(real) + "/api/health"});
  EXPECT_EQ(
      reply.out,
      health_body(
          0,
          R"({"device":"","focusOnStart":false,"height":1080,"startMinimised":false,"width":1920})"));
}

// A socket of the test's own listening on a loopback port: its descriptor and the port.
std::pair<int, std::string> hold_a_port() {
  // addr is zeroed, so the bind is to port 0 and the system chooses one; getsockname then reads
  // the chosen port back.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen makes connections to the port succeed, so it looks like a live server to any probe.
  if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(holder, 1) != 0)
    throw std::runtime_error("cannot hold a port");
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  return {holder, std::to_string(ntohs(addr.sin_port))};
}

TEST(ControlPlane, APortInUseIsReportedOnceAndTheProcessGoesOn) {
  // The holder keeps the port taken until it is closed after the checks.
  const auto [holder, port] = hold_a_port();
  TempDir config;
  AppProcess app(config.path(), {{"OMBRIX_PORT", port}}, false);
  const std::string line = "[ombrix] the control plane could not start: bind 127.0.0.1:" + port +
                           ": Address already in use (os error 98)\n";
  // The program opens its window before it binds: seconds on a loaded machine,
  // so the wait is as long as a start may take.
  ASSERT_TRUE(app.process().wait_for_err(line, std::chrono::minutes(5))) << app.process().err();
  // The short pause gives a second report or a crash time to show before the process is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(app.process().alive());
  // The port's line once; beside it only the line of a desktop without a tray
  // (this test's has none), which says how to reopen the window.
  std::string rest = app.process().err();
  // Removing the first copy of the line lets the next find detect a second copy.
  rest.erase(rest.find(line), line.size());
  EXPECT_EQ(rest.find(line), std::string::npos) << "reported twice";
  const std::string no_tray =
      "[ombrix] this desktop shows no tray icons: start Ombrix again to reopen its window\n";
  // The no-tray line may or may not appear; any other leftover output fails the test.
  if (const auto at = rest.find(no_tray); at != std::string::npos) rest.erase(at, no_tray.size());
  EXPECT_EQ(rest, "") << app.process().err();
  close(holder);
}

// Whoever else listens on the program's port (another test's program, here
// the test itself) is never taken for the program: every later request
// would reach them.
TEST(ControlPlane, AnotherListenerOnTheProgramsPortIsNotTakenForIt) {
  const auto [holder, port] = hold_a_port();
  TempDir config;
  try {
    // Without false the constructor waits for the program to listen. It must notice that the
    // listener on the port is not the program and throw "port N was taken: ".
    AppProcess app(config.path(), {{"OMBRIX_PORT", port}});
    // Reaching this line means the test's own socket was accepted as the program's listener.
    ADD_FAILURE() << "the test's own listener was taken for the program's";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("port " + port + " was taken: ")) << e.what();
  }
  close(holder);
}
