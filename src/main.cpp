#include <csignal>

#include "lib/run.hpp"

int main() {
  // Writing to a closed socket gives an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A save that meets the file-size limit fails with EFBIG, as on a full disk,
  // instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  ombrix::lib::run();
}
