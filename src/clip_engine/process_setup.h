// Process-wide settings the CLIP network needs to run at full speed, made once at start.
//
// LibTorch's element-wise work runs on OpenMP threads, its matrix products on OpenBLAS's
// own threads. By default an idle OpenMP thread spins for a while after each parallel
// region, and on a machine with few cores the spinning threads take the cores the matrix
// products need: the text tower on one short query took ten times as long as with
// sleeping threads. The OpenMP runtime reads its setting from the environment once,
// when it is loaded, before main() or any constructor of ours can change it.
//
// Each batch of images makes temporaries of tens of megabytes. With the C library's
// default thresholds each is mapped fresh from the kernel and given back when freed, so
// every batch paid again for zeroed pages: the forward pass ran at less than half speed.
// LibTorch's own tensors are now kept for reuse by tensor_memory.h, whatever the C
// library does; the thresholds set here still spare the other large blocks of a run
// (the face models' buffers, libvips' for files that are not JPEG).
#pragma once

namespace nimbrel {

// Call first thing in main(), before any thread starts. When the environment does not
// say how OpenMP threads wait, runs this program again (same arguments) with
// OMP_WAIT_POLICY=PASSIVE; a setting the user has made is kept. Then keeps freed blocks
// of up to 32 MB in the heap for reuse, holding up to 256 MB of free memory before
// handing it back. Returns when no restart was needed or it could not be done (the
// program then runs as it is).
void prepare_process_for_inference(char** argv);

}  // namespace nimbrel
