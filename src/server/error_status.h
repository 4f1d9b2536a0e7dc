// The one place where an error's kind becomes an HTTP status. Called on the loop by the
// request handler; a plain function, any thread may call it.
#pragma once

#include "common/errors.h"

namespace nimbrel {

inline unsigned http_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found:
      return 404;
    case ErrorKind::invalid_input:
      return 400;
    case ErrorKind::conflict:
      return 409;
    case ErrorKind::io:
      return 500;
  }
  return 500;
}

}  // namespace nimbrel
