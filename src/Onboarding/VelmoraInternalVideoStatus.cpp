/*
 * Turns a player status into fixed English text; a value outside the enum reads the same as
 * loading.
 */
#include "Onboarding/VelmoraInternalVideoStatus.h"

namespace velmora {

std::string statusText(VelmoraInternalVideoStatus status) {
  switch (status) {
    case VelmoraInternalVideoStatus::loading: return "video loading";
    case VelmoraInternalVideoStatus::ready: return "native video player ready";
    case VelmoraInternalVideoStatus::placeholder: return "video link is not configured";
  }
  return "video loading";
}

}  // namespace velmora
