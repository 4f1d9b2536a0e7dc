#include "clip_engine/openmp_setup.h"

#include <unistd.h>

#include <cstdlib>

namespace nimbrel {

void restart_with_sleeping_openmp_threads(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
  if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  // The variable is set now, so the new image does not come back here.
  execv("/proc/self/exe", argv);
}

}  // namespace nimbrel
