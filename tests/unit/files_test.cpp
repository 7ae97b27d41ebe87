// settings.json and state.json on a real file system: where they are, what
// loads, the exact bytes saved, how failures read, and concurrent saves.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "api/records.hpp"
#include "api/records_json.hpp"
#include "platform/json/read.hpp"
#include "support/app.hpp"

namespace {

namespace fs = std::filesystem;
using ombrix::api::App;
using ombrix::api::Settings;
using ombrix::api::Source;
using ombrix::api::Store;
using ombrix::testing::names_in;

using Env = std::optional<std::string>;

// An empty optional unsets the variable; any string, even an empty one, sets it with overwrite, so
// tests can tell unset from empty.
void set_env(const char* name, const Env& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Returns nullopt only for an unset variable, keeping an empty value distinct so TearDown can put
// back exactly what was there.
Env get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? Env(value) : std::nullopt;
}

// Binary mode keeps the compared bytes exactly as they are on disk.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates any missing parent directories first; the temporary stream is flushed and closed at the
// end of the statement, before the code under test reads the file.
void write_bytes(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a private configuration directory and the environment back
// as it was.
class Files : public ::testing::Test {
 protected:
  // Saves the variables in kNames order, then makes a fresh directory under TMPDIR, or /tmp when
  // TMPDIR is unset or empty, and points XDG_CONFIG_HOME inside it. The umask is fixed at 022 so
  // file modes do not depend on the caller's mask.
  void SetUp() override {
    for (const char* name : kNames) saved_.push_back(get_env(name));
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombrix-files-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern holds the new directory's name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    use_config(root_ / "config");
    saved_umask_ = ::umask(022);
  }

  // Restores by index into kNames, which is why saved_ must have been filled in the same order;
  // removal errors are ignored so a test that left odd files still tears down.
  void TearDown() override {
    ::umask(saved_umask_);
    for (std::size_t i = 0; i < saved_.size(); ++i) set_env(kNames[i], saved_[i]);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The files live in an "ombrix" directory under XDG_CONFIG_HOME, so dir_ is where the tests look
  // for them.
  void use_config(const fs::path& dir) {
    set_env("XDG_CONFIG_HOME", dir.string());
    dir_ = dir / "ombrix";
  }

  // Every variable the path lookup reads, as PathsFollowTheEnvironment shows.
  static constexpr const char* kNames[] = {"XDG_CONFIG_HOME", "HOME", "USERPROFILE"};
  std::vector<Env> saved_;
  fs::path root_;
  fs::path dir_;
  mode_t saved_umask_ = 022;
};

TEST_F(Files, PathsFollowTheEnvironment) {
  struct Case {
    Env xdg, home, profile;
    std::string settings, state;
  };
  // XDG_CONFIG_HOME wins whenever it is set, even empty, which gives a relative "ombrix/...";
  // otherwise HOME plus ".config" is used, an empty HOME included, and only then USERPROFILE; with
  // none set the result is "./ombrix/...". A trailing slash is not doubled and arbitrary bytes
  // pass through untouched.
  const std::vector<Case> cases = {
      {"/tmp/x", "/home/u", "/p", "/tmp/x/ombrix/settings.json", "/tmp/x/ombrix/state.json"},
      {"/tmp/x/", {}, {}, "/tmp/x/ombrix/settings.json", "/tmp/x/ombrix/state.json"},
      {"", "/home/u", {}, "ombrix/settings.json", "ombrix/state.json"},
      {"/", {}, {}, "/ombrix/settings.json", "/ombrix/state.json"},
      {"/tmp/\xFF\xFE",
       {},
       {},
       "/tmp/\xFF\xFE/ombrix/settings.json",
       "/tmp/\xFF\xFE/ombrix/state.json"},
      {{},
       "/home/u",
       "/p",
       "/home/u/.config/ombrix/settings.json",
       "/home/u/.config/ombrix/state.json"},
      {{},
       "/home/u/",
       {},
       "/home/u/.config/ombrix/settings.json",
       "/home/u/.config/ombrix/state.json"},
      {{}, "", "/p", ".config/ombrix/settings.json", ".config/ombrix/state.json"},
      {{}, {}, "/p", "/p/.config/ombrix/settings.json", "/p/.config/ombrix/state.json"},
      {{}, {}, "", ".config/ombrix/settings.json", ".config/ombrix/state.json"},
      {{}, {}, {}, "./ombrix/settings.json", "./ombrix/state.json"},
  };
  for (const auto& c : cases) {
    set_env("XDG_CONFIG_HOME", c.xdg);
    set_env("HOME", c.home);
    set_env("USERPROFILE", c.profile);
    EXPECT_EQ(Settings::path(), c.settings);
    EXPECT_EQ(Store::path(), c.state);
  }
}

TEST_F(Files, SettingsLoadTakesAllOrNothing) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    Settings expected;
  };
  Settings narrow;
  narrow.width = 640;
  Settings device_zero;
  device_zero.device = "0";
  // Any flaw leaves every field at its default, never a partial result: a second document, a
  // duplicate key, null for the device, 1920.0 or -1 for a size, or bytes other than whitespace
  // before the object. Unknown keys are skipped whatever they hold, unless their string bytes are
  // rejected; an array fills fields in order but fails with six elements, one more than the five
  // fields.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"5", {}},
      {"{", {}},
      {R"({"width":640} {"width":640})", {}},
      {R"({"width":640})", narrow},
      {" \r\n{\"width\":640}\n\t", narrow},
      {R"({"width":640,"width":640})", {}},
      {R"({"width":640,"device":null})", {}},
      {R"({"width":1920.0})", {}},
      {R"({"width":-1})", {}},
      {R"({"width":640,"theme":{"dark":[true,null,"x"]}})", narrow},
      {R"(["0"])", device_zero},
      {R"(["0",1,2,true,true,false])", {}},
      {"\xEF\xBB\xBF{\"width\":640}", {}},
      {"{\"width\":640,\"note\":\"\xC3\x28\"}", {}},
      {R"({"device":"cam","width":1,"height":2,"focusOnStart":true,"startMinimised":true})",
       Settings{"cam", 1, 2, true, true}},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // The file is removed each round so the nullopt case really has no file and no case sees the
    // previous one's.
    fs::remove(dir_ / "settings.json", ignored);
    if (c.content) write_bytes(dir_ / "settings.json", *c.content);
    EXPECT_EQ(Settings::load(), c.expected) << c.content.value_or("(no file)");
  }
}

TEST_F(Files, StoreLoadTakesAllOrNothing) {
  struct Case {
    std::string content;
    Store expected;
  };
  const Store one{std::nullopt, {{"cam", "http://cam"}}};
  // Sources may be [name, url] pairs or objects whose extra keys are ignored; one source missing a
  // field fails the whole store, token included. An empty token stays "", while null reads as
  // absent.
  const std::vector<Case> cases = {
      {R"({"sources":[["cam","http://cam"]]})", one},
      {R"({"sources":[{"name":"cam","url":"http://cam","note":"x"}]})", one},
      {R"({"screenRestoreToken":"t","sources":[{"name":"cam"}]})", {}},
      {R"({"screenRestoreToken":"t","sources":[["a","b"],{"url":"x"}]})", {}},
      {R"({"screenRestoreToken":""})", Store{"", {}}},
      {R"({"screenRestoreToken":null,"sources":[]})", {}},
      // Loading does not judge names or addresses.
      {R"({"sources":[["not a name!","ftp://x"],["Cam","a"],["cam","b"]]})",
       Store{std::nullopt, {{"not a name!", "ftp://x"}, {"Cam", "a"}, {"cam", "b"}}}},
  };
  for (const auto& c : cases) {
    write_bytes(dir_ / "state.json", c.content);
    EXPECT_EQ(Store::load(), c.expected) << c.content;
  }
}

TEST_F(Files, UnreadableFilesLoadAsDefaults) {
  // Directories standing where the files should be are read as defaults rather than causing an
  // error.
  fs::create_directories(dir_ / "settings.json");
  fs::create_directories(dir_ / "state.json");
  EXPECT_EQ(Settings::load(), Settings{});
  EXPECT_EQ(Store::load(), Store{});
}

// None of these may block the start or fill the memory: a FIFO nobody
// writes, an endless device, a file far larger than any the program writes.
TEST_F(Files, OnlyRegularFilesOfASaneSizeAreRead) {
  const std::string valid = R"({"device":"kept"})";
  const Settings kept{"kept"};
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    Settings expected;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Settings{}},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       Settings{}},
      {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       Settings{}},
      {"a sparse file of 17 MiB",
       [&](const fs::path& p) {
         write_bytes(p, valid);
         fs::resize_file(p, 17u << 20);
       },
       Settings{}},
      {"a link to a regular file",
       [&](const fs::path& p) {
         write_bytes(root_ / "elsewhere.json", valid);
         fs::create_symlink(root_ / "elsewhere.json", p);
       },
       kept},
  };
  for (const auto& c : cases) {
    // The directory is rebuilt each round so earlier links, FIFOs or moved-aside files cannot
    // affect the next case.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make(dir_ / "settings.json");
    EXPECT_EQ(Settings::load(), c.expected) << c.what;
  }
  // A FIFO as state.json too, and a save then puts a file in its place.
  ASSERT_EQ(::mkfifo((dir_ / "state.json").c_str(), 0600), 0);
  EXPECT_EQ(Store::load(), Store{});
  // Opening a FIFO for writing with no reader would block; instead the save leaves a regular
  // state.json holding the new store.
  ASSERT_TRUE(Store::save(Store{"t", {}}).ok());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "state.json"));
  EXPECT_EQ(Store::load(), (Store{"t", {}}));
}

TEST_F(Files, LoadingClearsTheTemporariesOfEndedRuns) {
  // A process that has ended, and one that runs (this one's parent).
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended);
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());

  const std::set<std::string> stale = {"settings.json." + dead + ".0.tmp",
                                       "settings.json." + dead + ".17.tmp"};
  const std::set<std::string> kept = {
      "settings.json",
      "settings.json." + alive + ".3.tmp",  // may be a save in progress
      "settings.json." + self + ".4.tmp",   // this process's own
      "state.json." + dead + ".0.tmp",      // another file's: its own load clears it
      "settings.json." + dead + ".x.tmp",   // not a name we make
      "settings.json." + dead + ".tmp",
      "settings.json.bak",
      "settings.json.0.0.tmp",
      "other.json." + dead + ".0.tmp",
  };
  // Stale files hold "{" and kept ones "{}"; settings.json itself must load, or it would be moved
  // aside and the kept set would change.
  for (const auto& name : stale) write_bytes(dir_ / name, "{");
  for (const auto& name : kept) write_bytes(dir_ / name, "{}");
  EXPECT_EQ(Settings::load(), Settings{});
  EXPECT_EQ(names_in(dir_), kept);
  std::set<std::string> after_store = kept;
  after_store.erase("state.json." + dead + ".0.tmp");
  // Store::load then clears the state.json temporary that Settings::load left alone.
  EXPECT_EQ(Store::load(), Store{});
  EXPECT_EQ(names_in(dir_), after_store);
}

// Two changes are made in turn, A's then B's, and B's write runs first: the
// file must end with B's copy, the one that memory holds.
TEST_F(Files, TheFileKeepsTheCopyWhoseTurnCameLast) {
  // save_turn hands out turns in order; a save whose turn is older than one already written is
  // dropped but still reports ok, so A's later write does not replace B's.
  const auto a = Settings::save_turn();
  const auto b = Settings::save_turn();
  ASSERT_TRUE(Settings::save(Settings{"b"}, b).ok());
  ASSERT_TRUE(Settings::save(Settings{"a"}, a).ok());
  EXPECT_EQ(Settings::load().device, "b");

  const auto first = Store::save_turn();
  const auto second = Store::save_turn();
  ASSERT_TRUE(Store::save(Store{"second", {}}, second).ok());
  ASSERT_TRUE(Store::save(Store{"first", {}}, first).ok());
  EXPECT_EQ(Store::load().screenRestoreToken, "second");
  // Dropped saves leave no temporaries behind.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"settings.json", "state.json"}));
}

TEST_F(Files, SavedBytesAreExact) {
  // Neither the config directory nor its parents exist yet; saving creates the whole chain.
  use_config(root_ / "not" / "yet" / "there");
  ASSERT_TRUE(Settings::save(Settings{}).ok());
  // Two-space indent, fields in declaration order and no final newline; the defaults are an empty
  // device, 1920 by 1080 and both flags false.
  EXPECT_EQ(read_bytes(dir_ / "settings.json"),
            "{\n"
            "  \"device\": \"\",\n"
            "  \"width\": 1920,\n"
            "  \"height\": 1080,\n"
            "  \"focusOnStart\": false,\n"
            "  \"startMinimised\": false\n"
            "}");

  struct Case {
    Store store;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Store{}, "{\n  \"screenRestoreToken\": null,\n  \"sources\": []\n}"},
      {Store{"", {{"cam", "http://cam"}}},
       "{\n  \"screenRestoreToken\": \"\",\n  \"sources\": [\n    {\n      \"name\": \"cam\",\n"
       "      \"url\": \"http://cam\"\n    }\n  ]\n}"},
      {Store{"t\"\n\x1F\xC3\xA9", {{"a", "b"}, {"c", "d"}}},
       "{\n  \"screenRestoreToken\": \"t\\\"\\n\\u001f\xC3\xA9\",\n  \"sources\": [\n    {\n"
       "      \"name\": \"a\",\n      \"url\": \"b\"\n    },\n    {\n      \"name\": \"c\",\n"
       "      \"url\": \"d\"\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Store::save(c.store).ok());
    EXPECT_EQ(read_bytes(dir_ / "state.json"), c.text);
    EXPECT_EQ(Store::load(), c.store);
  }
  // Nothing but the two files is left beside them.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"settings.json", "state.json"}));
}

TEST_F(Files, NewFilesAndDirectoriesFollowTheMask) {
  ::umask(027);
  use_config(root_ / "a" / "b");
  ASSERT_TRUE(Settings::save(Settings{}).ok());
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dir_ / "settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A file whose permissions were narrowed by hand keeps them.
  ASSERT_EQ(::chmod((dir_ / "settings.json").c_str(), 0600), 0);
  // Replacing the file keeps the mode it had rather than applying the mask again.
  ASSERT_TRUE(Settings::save(Settings{"x"}).ok());
  ASSERT_EQ(::stat((dir_ / "settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// What the user had is never lost: a file that does not load is moved to a
// name beside it, a second one beside that, and the saves that follow write
// a fresh file.
TEST_F(Files, AFileThatDoesNotLoadIsMovedAsideAndNeverOverwritten) {
  const std::string broken = R"({"sources":[{"name":"old"}]})";
  write_bytes(dir_ / "state.json", broken);
  // The load returns defaults and renames the file to state.json.unread, leaving no state.json
  // behind.
  Store store = Store::load();
  EXPECT_EQ(store, Store{});
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  EXPECT_EQ(read_bytes(dir_ / "state.json.unread"), broken);

  store.sources.push_back(Source{"new", "http://new"});
  // The save writes a new state.json and leaves the moved-aside copy as it was.
  ASSERT_TRUE(Store::save(store).ok());
  EXPECT_EQ(Store::load(), store);
  EXPECT_EQ(read_bytes(dir_ / "state.json.unread"), broken);

  // A second broken file finds .unread taken and goes to .unread-2, so neither copy is
  // overwritten.
  write_bytes(dir_ / "state.json", "{");
  EXPECT_EQ(Store::load(), Store{});
  EXPECT_EQ(read_bytes(dir_ / "state.json.unread"), broken);
  EXPECT_EQ(read_bytes(dir_ / "state.json.unread-2"), "{");
  // A missing file is simply a first run: nothing is moved.
  EXPECT_EQ(Store::load(), Store{});
  // No state.json remains: the last broken file was moved aside and nothing has been saved since.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"state.json.unread", "state.json.unread-2"}));
}

// A record that would not read back is not written: the file keeps what it had.
TEST_F(Files, ASaveBeyondTheReadLimitIsRefused) {
  const Store small{"t", {Source{"door", "http://door"}}};
  ASSERT_TRUE(Store::save(small).ok());
  const std::string before = read_bytes(dir_ / "state.json");
  Store huge = small;
  // A URL of 17u << 20 = 17825792 characters makes the JSON larger than the 16777216 bytes a load
  // accepts, so the save is refused and the earlier file keeps its contents.
  huge.sources.push_back(Source{"big", "http://" + std::string(17u << 20, 'x')});
  auto saved = Store::save(huge);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("more than the 16777216 the program reads back"), std::string::npos)
      << saved.error();
  EXPECT_EQ(read_bytes(dir_ / "state.json"), before);
  EXPECT_EQ(Store::load(), small);
}

// Saving through a symlink updates the target's contents, keeps the link itself, and leaves no
// temporary beside the target.
TEST_F(Files, LinkedFileStaysALink) {
  const fs::path real = root_ / "dotfiles" / "settings.json";
  write_bytes(real, "{}");
  fs::create_directories(dir_);
  fs::create_symlink(real, dir_ / "settings.json");

  ASSERT_TRUE(Settings::save(Settings{"cam"}).ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "settings.json"));
  EXPECT_EQ(Settings::load().device, "cam");
  EXPECT_EQ(names_in(real.parent_path()), std::set<std::string>{"settings.json"});
}

TEST_F(Files, FailedSavesSayWhy) {
  const fs::path plain = root_ / "plain";
  write_bytes(plain, "x");

  struct Case {
    fs::path config;
    std::string made_first;  // what stands where the directory or file should be
    std::string error;       // with <path> standing for Settings::path()
  };
  // Errors read as the system message with its errno; directory problems carry no prefix, while a
  // failed file write is prefixed with "write" and the file's path. A plain file as the config
  // directory or above it gives 20, a file named ombrix gives 17, a directory named settings.json
  // gives 21.
  const std::vector<Case> cases = {
      {plain, "", "Not a directory (os error 20)"},
      {plain / "deeper", "", "Not a directory (os error 20)"},
      {root_ / "c1", "ombrix as a file", "File exists (os error 17)"},
      {root_ / "c2", "settings.json as a directory", "write <path>: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    use_config(c.config);
    if (c.made_first == "ombrix as a file") write_bytes(dir_, "x");
    if (c.made_first == "settings.json as a directory") {
      fs::create_directories(dir_ / "settings.json" / "inside");
    }
    std::string expected = c.error;
    if (const auto at = expected.find("<path>"); at != std::string::npos) {
      // 6 is the length of "<path>".
      expected.replace(at, 6, Settings::path());
    }
    const auto saved = Settings::save(Settings{});
    ASSERT_FALSE(saved.ok()) << c.config;
    EXPECT_EQ(saved.error(), expected);
    // The failed write leaves nothing but the directory that was in the way.
    if (c.made_first == "settings.json as a directory") {
      EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
    }
  }
}

TEST_F(Files, FullDiskLeavesTheOldFile) {
  ASSERT_TRUE(Settings::save(Settings{"old"}).ok());
  const std::string before = read_bytes(dir_ / "settings.json");

  // A file size limit fails the write part-way, as a full disk would.
  rlimit saved_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // SIGXFSZ is ignored so that passing the limit makes the write fail with error 27 instead of
  // ending the test process; 16 bytes is less than any saved settings file.
  const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto saved = Settings::save(Settings{"new"});
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "write " + Settings::path() + ": File too large (os error 27)");
  // The old file stays intact and the partial temporary is gone.
  EXPECT_EQ(read_bytes(dir_ / "settings.json"), before);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

TEST_F(Files, ScreenTokenIsSavedOnlyWhenNew) {
  App app;
  app.store.replace(Store{"same", {{"cam", "http://cam"}}});

  // Unchanged: nothing is written, not even a first file.
  ombrix::api::remember_screen_token(app, "same");
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));

  ombrix::api::remember_screen_token(app, "next");
  const Store expected{"next", {{"cam", "http://cam"}}};
  EXPECT_EQ(app.store.copy(), expected);
  EXPECT_EQ(Store::load(), expected);

  struct stat first {};
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &first), 0);
  // Saving the same token again must not touch the file: the inode and the modification time stay
  // equal, so nothing was replaced or written.
  ombrix::api::remember_screen_token(app, "next");
  struct stat second {};
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // An empty token is a token: it replaces an absent one.
  App empty;
  // Both apps use the same config directory, so this write replaces the file checked above.
  ombrix::api::remember_screen_token(empty, "");
  EXPECT_EQ(empty.store.copy().screenRestoreToken, std::optional<std::string>(""));
  EXPECT_NE(read_bytes(dir_ / "state.json").find("\"screenRestoreToken\": \"\","),
            std::string::npos);
}

// The config directory lies under a plain file, so the save fails; the error goes to standard
// error with the "[ombrix]" prefix and the token is still kept in memory.
TEST_F(Files, ScreenTokenFailureGoesToStandardError) {
  const fs::path plain = root_ / "plain";
  write_bytes(plain, "x");
  use_config(plain);
  App app;
  ::testing::internal::CaptureStderr();
  ombrix::api::remember_screen_token(app, "tok");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ombrix] could not persist screen token: Not a directory (os error 20)\n");
  EXPECT_EQ(app.store.copy().screenRestoreToken, std::optional<std::string>("tok"));
}

TEST_F(Files, ConcurrentSavesLeaveWholeFiles) {
  // Eight writers save 40 times each while a reader keeps parsing the file; width t*1000 + k marks
  // thread t's k-th save.
  constexpr std::uint32_t kThreads = 8;
  constexpr std::uint32_t kSaves = 40;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  // Every version a reader can see is a whole file.
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(dir_ / "settings.json", std::ios::binary);
      // Before the first save there is no file, and that is not counted as torn.
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      if (!ombrix::json::read_document<Settings>(text.str()).ok()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (std::uint32_t k = 0; k < kSaves; ++k) {
        Settings settings;
        settings.width = t * 1000 + k;
        EXPECT_TRUE(Settings::save(settings).ok());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  // Each thread's saves follow one another, so whichever was handed over last
  // is some thread's final one.
  EXPECT_EQ(Settings::load().width % 1000, kSaves - 1);
  // None of the 8 × 40 = 320 saves leaves a temporary behind.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

}  // namespace
