#include "WDA/WDAError.h"

namespace velmora {

std::string WDAError::errorDescription() const {
  switch (kind) {
    case Kind::connectionFailed:
      break;
  }
  return "Connection failed: " + message;
}

}  // namespace velmora
