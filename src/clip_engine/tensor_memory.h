// Reuse of LibTorch's CPU tensor memory between forward passes.
//
// Every batch through the network allocates the same few dozen temporaries, tens of
// megabytes each. Through the C library each was handed back to the kernel and mapped
// afresh, zero-filled page by page: more than half of the forward pass went to page
// faults. Once installed, blocks allocated while a forward pass runs are kept by size
// when freed (up to a bounded total) and handed out again to the next request of the
// same size. Blocks of other work (loading the weights, say) are freed as before, so
// they never crowd the shelves.
#pragma once

#include <cstddef>

namespace nimbrel {

// Makes the keeping allocator LibTorch's CPU allocator, once per process. Tensors that
// already exist keep their own way of being freed.
void keep_tensor_memory_for_reuse();

// While one of these lives (on any thread), newly allocated tensor blocks are kept for
// reuse when freed.
class TensorReuseScope {
 public:
  TensorReuseScope();
  ~TensorReuseScope();
  TensorReuseScope(const TensorReuseScope&) = delete;
  TensorReuseScope& operator=(const TensorReuseScope&) = delete;
};

// Gives every kept block back to the C library (after an analysis run, say).
void release_kept_tensor_memory();

// Bytes kept for reuse right now.
std::size_t kept_tensor_memory_bytes();

}  // namespace nimbrel
