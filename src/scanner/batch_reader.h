// Reads the files of one scan batch on the worker pool, several at once, and hands
// the results to the loop in listing order, each as soon as it and those before it
// are read. The scan job can so insert file i while later files are still being
// read, keeping the listing order of the inserts.
//
// Construct, take() and destroy on the loop (a single-threaded executor); the reading
// runs on the pool. Destroying the reader early stops it from starting further files.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "scanner/photo_reader.h"

namespace nimbrel {

class BatchReader {
 public:
  BatchReader(asio::thread_pool& pool, const asio::any_io_executor& loop,
              std::vector<std::string> files);
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  std::size_t size() const;

  // read_single_file's result for file `i`: the photo, or why the file cannot be read.
  // Suspends without holding up the loop until it is ready.
  Task<FileReading> take(std::size_t i);

 private:
  struct State;
  static void read_until_done(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace nimbrel
