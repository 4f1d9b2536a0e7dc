// Errors that more than one room throws and the server reports.
//
// The rooms below the server say what went wrong with an ErrorKind; only src/server turns a
// kind into an HTTP status (server/error_status.h), and a job's stream turns any error into
// its error event. The message is shown to the user as it stands (a route's `detail`, an
// event's `message`).
//
// Plain types; any thread may throw and read them.
#pragma once

#include <stdexcept>
#include <string>

namespace nimbrel {

enum class ErrorKind {
  not_found,      // what the request names does not exist
  invalid_input,  // the request is understood but its values cannot be used
  conflict,       // the request clashes with the current state (a job already running)
  io,             // the disk or another outside resource failed
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// A models folder that cannot give a working model (scene or face analysis): the message
// names the missing or damaged file and says that `make models` fetches it.
class ModelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace nimbrel
