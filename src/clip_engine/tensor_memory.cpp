#include "clip_engine/tensor_memory.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace nimbrel {
namespace {

// LibTorch's own CPU alignment, so vectorised kernels see what they expect.
constexpr std::size_t ALIGNMENT = 64;
// One batch's working set through ViT-B/32 fits well inside this; beyond it blocks go
// straight back to the C library, so memory stays bounded whatever the load.
constexpr std::size_t KEEP_LIMIT = std::size_t{768} << 20;
// Larger blocks are rare one-offs (loading): not worth holding.
constexpr std::size_t LARGEST_KEPT = std::size_t{256} << 20;

// How many forward passes are running; blocks allocated meanwhile are kept.
std::atomic<int> reuse_scopes{0};

std::size_t rounded(std::size_t n) { return (n + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }

class KeepingAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t n) const override {
    if (n == 0) return {nullptr, nullptr, &give_back, c10::Device(c10::DeviceType::CPU)};
    const std::size_t size = rounded(n);
    void* block = take(size);
    if (block == nullptr) block = std::aligned_alloc(ALIGNMENT, size);
    if (block == nullptr) throw std::bad_alloc();
    // The context is the block itself, as LibTorch's own allocator makes it: its oneDNN
    // kernels (bfloat16 products) refuse memory whose context is anything else. What the
    // deleter needs to know, the size and whether to keep it, is looked up by address.
    label(block, Label{size, reuse_scopes.load(std::memory_order_relaxed) > 0});
    return {block, block, &give_back, c10::Device(c10::DeviceType::CPU)};
  }

  // oneDNN's scratch memory comes through raw_allocate, which hands out the block
  // alone and frees it through this.
  c10::DeleterFnPtr raw_deleter() const override { return &give_back; }

  static void release_all() {
    std::vector<void*> blocks;
    {
      Shelves& st = shelves();
      const std::lock_guard<std::mutex> lock(st.mutex);
      for (auto& [size, shelf] : st.by_size)
        blocks.insert(blocks.end(), shelf.begin(), shelf.end());
      st.by_size.clear();
      st.kept = 0;
    }
    for (void* b : blocks) std::free(b);
  }

  static std::size_t kept() {
    Shelves& st = shelves();
    const std::lock_guard<std::mutex> lock(st.mutex);
    return st.kept;
  }

 private:
  struct Label {
    std::size_t size;
    bool keep;
  };

  static void label(void* block, Label l) {
    Shelves& st = shelves();
    const std::lock_guard<std::mutex> lock(st.mutex);
    st.labels[block] = l;
  }

  static void* take(std::size_t size) {
    Shelves& st = shelves();
    const std::lock_guard<std::mutex> lock(st.mutex);
    const auto it = st.by_size.find(size);
    if (it == st.by_size.end() || it->second.empty()) return nullptr;
    void* block = it->second.back();
    it->second.pop_back();
    st.kept -= size;
    return block;
  }

  static void give_back(void* block) {
    if (block == nullptr) return;
    {
      Shelves& st = shelves();
      const std::lock_guard<std::mutex> lock(st.mutex);
      const auto it = st.labels.find(block);
      const Label label = it->second;
      st.labels.erase(it);
      if (label.keep && label.size <= LARGEST_KEPT && st.kept + label.size <= KEEP_LIMIT) {
        st.by_size[label.size].push_back(block);
        st.kept += label.size;
        return;
      }
    }
    std::free(block);
  }

  // Never destroyed: a tensor held by a static (an engine kept for the process) is
  // freed during static destruction, after ordinary statics may be gone.
  struct Shelves {
    std::mutex mutex;
    std::unordered_map<std::size_t, std::vector<void*>> by_size;
    std::unordered_map<void*, Label> labels;  // every block handed out and not yet freed
    std::size_t kept = 0;
  };
  static Shelves& shelves() {
    static auto* const instance = new Shelves();
    return *instance;
  }
};

KeepingAllocator& allocator() {
  // Never destroyed: tensors may outlive static destruction order.
  static auto* const instance = new KeepingAllocator();
  return *instance;
}

}  // namespace

void keep_tensor_memory_for_reuse() {
  static std::once_flag once;
  std::call_once(once, [] { c10::SetCPUAllocator(&allocator(), 1); });
}

TensorReuseScope::TensorReuseScope() { reuse_scopes.fetch_add(1, std::memory_order_relaxed); }

TensorReuseScope::~TensorReuseScope() { reuse_scopes.fetch_sub(1, std::memory_order_relaxed); }

void release_kept_tensor_memory() { KeepingAllocator::release_all(); }

std::size_t kept_tensor_memory_bytes() { return KeepingAllocator::kept(); }

}  // namespace nimbrel
