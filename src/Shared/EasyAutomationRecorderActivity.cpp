/*
 * Gives the process one shared flag object, built thread-safely on first use.
 */
#include "Shared/EasyAutomationRecorderActivity.h"

namespace velmora {

EasyAutomationRecorderActivity& EasyAutomationRecorderActivity::shared() {
  static EasyAutomationRecorderActivity activity;
  return activity;
}

}  // namespace velmora
