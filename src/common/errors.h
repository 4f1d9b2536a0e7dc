// Errors that more than one room throws and the server reports.
#pragma once

#include <stdexcept>

namespace nimbrel {

// A models folder that cannot give a working model (scene or face analysis): the message
// names the missing or damaged file and says that `make models` fetches it.
class ModelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace nimbrel
