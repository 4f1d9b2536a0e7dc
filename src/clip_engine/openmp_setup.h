// How the CLIP network's threads wait between pieces of work.
//
// LibTorch's element-wise work runs on OpenMP threads, its matrix products on OpenBLAS's
// own threads. By default an idle OpenMP thread spins for a while after each parallel
// region, and on a machine with few cores the spinning threads take the cores the matrix
// products need: the text tower on one short query took ten times as long as with
// sleeping threads. The OpenMP runtime reads its setting from the environment once,
// when it is loaded, before main() or any constructor of ours can change it.
#pragma once

namespace nimbrel {

// Call first thing in main(), before any thread starts. When the environment does not
// say how OpenMP threads wait, runs this program again (same arguments) with
// OMP_WAIT_POLICY=PASSIVE; a setting the user has made is kept. Returns only when no
// restart was needed or the restart could not be done (the program then runs as it is).
void restart_with_sleeping_openmp_threads(char** argv);

}  // namespace nimbrel
