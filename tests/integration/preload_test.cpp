// The preload library offers the simulated camera to an unmodified program:
// the probe, built on the production camera library, lists, opens, reads
// controls and streams as it would on real hardware.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#ifndef OMBRIX_SIMCAM_PRELOAD
// The default path sits under the build directory; a build may define this macro itself to point
// the test at another copy of the preload library.
#define OMBRIX_SIMCAM_PRELOAD \
  OMBRIX_BINARY_DIR "/tests/fixtures/preload/libombrix_simcam_preload.so"
#endif
#ifndef OMBRIX_SIMCAM_PROBE
// The probe path serves both as argv[0] and as the file handed to execv in the child.
#define OMBRIX_SIMCAM_PROBE OMBRIX_BINARY_DIR "/tests/fixtures/preload/ombrix_simcam_probe"
#endif

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// The status field holds the raw wait status that waitpid fills in, to be read with WIFEXITED and
// WEXITSTATUS. The lines field holds the probe's stdout split on newlines, with the newline
// characters dropped.
struct ProbeRun {
  int status = -1;
  std::vector<std::string> lines;
};

class Preload : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name are both in the directory name, so parallel test processes,
    // and successive tests in one process, never share a description or a report file.
    directory_ = std::filesystem::temp_directory_path() /
                 ("ombrix-preload-test-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // The preload writes its counters to this file, whose path reaches it through
  // OMBRIX_SIMCAM_REPORT, and report() reads it once the child has exited.
  std::string report_path() const { return (directory_ / "report.json").string(); }

  // Runs the probe under the preload with `description`, waits for that process, collects its
  // lines.
  ProbeRun probe(const std::string& description, std::vector<std::string> arguments = {}) {
    // The description goes to a fixed name, so a second probe() call in the same test overwrites
    // the first one.
    const std::string description_path = (directory_ / "devices.json").string();
    std::ofstream(description_path) << description;
    int pipe_fds[2];
    // The pipe carries the child's stdout back to the parent. The parent closes its write end so
    // that read reports end of file once the child, the only remaining writer, exits.
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    // In the child, LD_PRELOAD and the simulation variables are set only in the child's own
    // environment, so the test process itself is never preloaded. If execv returns, the child
    // exits with status 127, which the tests' exit-code assertions then catch.
    if (child == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      ::setenv("LD_PRELOAD", OMBRIX_SIMCAM_PRELOAD, 1);
      ::setenv("OMBRIX_SIMCAM", description_path.c_str(), 1);
      ::setenv("OMBRIX_SIMCAM_REPORT", report_path().c_str(), 1);
      // The arguments vector is a by-value copy, so its strings stay alive and writable until
      // execv; the trailing nullptr terminates argv as execv requires.
      std::vector<char*> argv{const_cast<char*>(OMBRIX_SIMCAM_PROBE)};
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execv(OMBRIX_SIMCAM_PROBE, argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string output;
    char chunk[4096];
    // The parent drains the pipe to end of file before calling waitpid. Waiting first could block
    // for good once the child filled the pipe buffer and stalled on a write.
    ssize_t got;
    while ((got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, got);
    ::close(pipe_fds[0]);
    ProbeRun run;
    ::waitpid(child, &run.status, 0);
    std::istringstream lines(output);
    // getline strips each newline; a last line with no trailing newline is still kept.
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    return run;
  }

  // Parsing throws if the report is missing or malformed, for example when the probe died before
  // the preload wrote it, so the test fails with an exception.
  nlohmann::json report() const {
    std::ifstream file(report_path());
    return nlohmann::json::parse(file);
  }

 private:
  std::filesystem::path directory_;
};

// Device 5 has no name and prints as "none". Its open fault surfaces as errno 16. The INTEGER64
// value 8589934591 is 2^33 - 1, beyond 32 bits, so it checks that the full 64-bit value survives.
constexpr const char* kCameras = R"({
  "dev": ["video2", {"unreadable": true}, "video0", "video5"],
  "devices": [
    {"number": 2, "name": "Side Cam\n",
     "formats": [{"format": "MJPEG", "sizes": [[320,240],[1280,720]]}],
     "controls": [{"id": "0x009a090a", "min": 0, "max": 250, "step": 5, "value": 10},
                  {"id": "0x009a090c", "type": "BOOLEAN", "default": 1, "value": 1},
                  {"id": "0x00980900", "type": "INTEGER64", "min": 0, "max": 8589934592,
                   "value": 8589934591}]},
    {"number": 0, "name": "HD Webcam",
     "formats": [{"format": "YUYV", "sizes": [[320,240]]}],
     "faults": {"crashGrabs": [2]}},
    {"number": 5, "faults": {"open": "EBUSY"}}
  ]})";

TEST_F(Preload, ProgramSeesListsOpensReadsAndStreamsTheSimulatedCameras) {
  // "3" gives three frames per device, numbered 1 to 3 as the frame lines show, and "120" is the
  // value that ends up stored for control 0x009a090a on device 2 (checked near the end).
  ProbeRun run = probe(kCameras, {"3", "120"});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  const std::vector<std::string> expected = {
      "device 2 /dev/video2 \"Side Cam\"",
      "device 0 /dev/video0 \"HD Webcam\"",
      "device 5 /dev/video5 none",
      "open 2 320x240 MJPEG",  // 640x480 asked: 320x240 is closer than 1280x720
      "control 2 0x00980900 int 0 8589934592 1 0 8589934591",
      "control 2 0x009a090a int 0 250 5 0 10",
      "control 2 0x009a090c bool 1 1",
      "set focus 2 ok",
      "open 0 320x240 YUYV",
      "set focus 0 the camera has no control 0x009a090a",
      "frame 0 2 crashed: simulated crash inside the camera driver during grab 2",
      "open 5 failed: cannot open /dev/video5: Device or resource busy (os error 16)",
  };
  // Contains only checks that each line is present; it does not check their order or rule out
  // extra lines.
  for (const std::string& line : expected) EXPECT_THAT(run.lines, Contains(line));
  // The trailing space keeps "frame 2 1 " from matching a frame 10 or higher. Device 0 has no
  // "frame 0 2 " entry here because grab 2 crashed, yet frame 3 is still expected.
  for (const char* line : {"frame 2 1 ", "frame 2 2 ", "frame 2 3 ", "frame 0 1 ", "frame 0 3 "})
    EXPECT_THAT(run.lines, Contains(HasSubstr(line)));
  // The MJPEG frame size varies, so a regex is used; ffd8 is the JPEG start-of-image marker.
  EXPECT_THAT(run.lines, Contains(testing::MatchesRegex("frame 2 1 [0-9]+ bytes 320x240 ffd8")));
  // 153600 = 320 × 240 × 2, since YUYV uses two bytes per pixel.
  EXPECT_THAT(run.lines, Contains("frame 0 1 153600 bytes 320x240 1080"));

  // After the program ended, the simulation saw every descriptor, mapping and stream given back.
  nlohmann::json counters = report();
  // Only the two devices that opened are checked. Device 5 failed to open, so it has no stream to
  // balance.
  for (const char* device : {"0", "2"}) {
    const auto& c = counters[device];
    EXPECT_EQ(c["opens"], 1) << device;
    EXPECT_EQ(c["openDescriptors"], 0) << device;
    EXPECT_EQ(c["maps"], 4) << device;
    EXPECT_EQ(c["unmaps"], 4) << device;
    EXPECT_EQ(c["streamons"], 1) << device;
    EXPECT_EQ(c["streamoffs"], 1) << device;
  }
  // Report keys are decimal strings: to_string(0x009a090a) gives "10094858".
  EXPECT_EQ(counters["2"]["controls"][std::to_string(0x009a090a)], 120);
  EXPECT_EQ(counters["2"]["controlWrites"], 1);
}

TEST_F(Preload, RealVideoEntriesAreHiddenAndMissingNodesAbsent) {
  // With "node": false, device 3 is described but has no /dev node, so only device 4 should be
  // listed.
  ProbeRun run = probe(R"({"devices": [{"number": 3, "node": false, "name": "Ghost"},
                                  {"number": 4, "name": "Only"}]})",
                       {"1"});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  std::vector<std::string> devices;
  // rfind with position 0 tests whether the line starts with "device ".
  for (const std::string& line : run.lines)
    if (line.rfind("device ", 0) == 0) devices.push_back(line);
  EXPECT_EQ(devices, std::vector<std::string>{"device 4 /dev/video4 \"Only\""});
  // The missing node must not even be opened.
  EXPECT_THAT(run.lines, Not(Contains(HasSubstr("open 3"))));
}

TEST_F(Preload, FaultsReachTheProgramAsErrors) {
  // Device 1 delivers one frame before its second grab fails with "No such device", device 6
  // delivers none, and device 7 fails when streaming starts. The probe's own 200 ms wait message
  // shows up in the frame 6 line.
  ProbeRun run = probe(R"({"devices": [{"number": 1, "faults": {"vanishAfter": 1, "waitCapMs": 10}},
                                  {"number": 6, "faults": {"stallAfter": 0, "waitCapMs": 10}},
                                  {"number": 7, "faults": {"streamOn": "EBUSY"}}]})",
                       {"2"});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  EXPECT_THAT(run.lines, Contains(HasSubstr("frame 1 1 ")));
  EXPECT_THAT(run.lines, Contains("frame 1 2 failed: the camera is gone (No such device)"));
  EXPECT_THAT(run.lines, Contains("frame 6 1 failed: no frame arrived within 200 ms"));
  EXPECT_THAT(run.lines,
              Contains("stream 7 failed: VIDIOC_STREAMON: Device or resource busy (os error 16)"));
  nlohmann::json counters = report();
  // Even failing devices must close every descriptor. Maps are compared to unmaps rather than to a
  // count, because the faults decide how many buffers were mapped.
  for (const char* device : {"1", "6", "7"}) {
    EXPECT_EQ(counters[device]["openDescriptors"], 0) << device;
    EXPECT_EQ(counters[device]["maps"], counters[device]["unmaps"]) << device;
  }
}

}  // namespace
