#include "clip_engine/process_setup.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

namespace nimbrel {

void prepare_process_for_inference(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr &&
      setenv("OMP_WAIT_POLICY", "PASSIVE", 1) == 0) {
    // The variable is set now, so the new image does not come back here.
    execv("/proc/self/exe", argv);
  }
  constexpr int MMAP_THRESHOLD = 32 << 20;  // the largest the C library accepts
  constexpr int TRIM_THRESHOLD = 256 << 20;
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
}

}  // namespace nimbrel
