#include "lib/run.hpp"

namespace ombrix::lib {

int run() { return 1; }

}  // namespace ombrix::lib
