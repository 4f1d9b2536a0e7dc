/*
 * Declares the shared flags with their limits on a parser, then, after parsing, turns the checked
 * values into process-wide settings.
 */
#include "app/engine_flags.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <stdexcept>

#include "clip_engine/precision.h"

namespace nimbrel {

void add_engine_flags(CLI::App& cli, EngineFlags& flags) {
  cli.add_option("--decode-budget-mb", flags.decode_budget_mb,
                 "memory all image decodes together may hold, in MiB; a decode that needs "
                 "more than this fails, others wait for their share")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 30))
      ->capture_default_str();
  cli.add_option("--precision", flags.precision,
                 "arithmetic of the scene model's image tower: float32, or bf16 on processors "
                 "with AVX-512 BF16 (faster, embeddings within a cosine of 0.999)")
      ->check(CLI::IsMember({"float32", "bf16"}))
      ->capture_default_str();
}

bool apply_engine_flags(const EngineFlags& flags, const char* program) {
  // The range check above keeps the shift from overflowing: its top, 2^30 MiB, becomes 2^50 bytes.
  // The budget is set first, so it stays changed even when the precision is then refused.
  DecodeBudget::process().set_capacity(flags.decode_budget_mb << 20);
  try {
    set_inference_precision(parse_precision(flags.precision));
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << std::endl;
    return false;
  }
  return true;
}

}  // namespace nimbrel
