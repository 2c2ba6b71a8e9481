/*
 * Supplies one shared default-valued DiagnosticsInfo, created on first use.
 */
#include "App/Diagnostics/DiagnosticsInfo.h"

namespace velmora {

const DiagnosticsInfo& DiagnosticsInfo::empty() {
  static const DiagnosticsInfo value;
  return value;
}

}  // namespace velmora
