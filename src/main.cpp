#include "lib/run.hpp"

int main() {
  return ombrix::lib::run();
}
