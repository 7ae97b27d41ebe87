#include <csignal>

#include "lib/run.hpp"

int main() {
  // Writing to a closed socket gives an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  ombrix::lib::run();
}
