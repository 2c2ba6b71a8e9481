/*
 * Reads the Easy toolbar's command layout from the settings and rewrites it there when the plan
 * finds a rewrite is needed. Both methods take the visible-command limit from the settings at the
 * time of the call, so the layout read and the layout planned follow the same limit.
 */
#include "App/Easy/EasyModeModel.h"
#include "App/EasyToolbarLayoutRewrite.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

EasyToolbarCommandLayout EasyModeModel::easyToolbarLayout() const {
  return EasyToolbarLayoutRewrite::storedLayout(settings_, settings_.easyToolbarVisibleCommandLimit());
}

void EasyModeModel::normalizeEasyToolbarLayoutIfNeeded(const std::string& reason) {
  const EasyToolbarLayoutRewrite r =
      EasyToolbarLayoutRewrite::plan(settings_, settings_.easyToolbarVisibleCommandLimit());
  const Logger& log = VelmoraLogger::easyMode();
  const long limit = r.layout.maximumVisibleCommandCount;
  if (!r.isNeeded()) {
    log.debug("[EasyToolbarLayout] normalized unchanged reason=%{public}s visible=%{public}s overflow=%{public}s "
              "maxVisible=%ld",
              reason, r.toVisible, r.toOverflow, limit);
    return;
  }
  log.info("[EasyToolbarLayout] normalizing reason=%{public}s hadVisibleKey=%{bool}d hadOverflowKey=%{bool}d "
           "fromVisible=%{public}s fromOverflow=%{public}s fromLegacy=%{public}s toVisible=%{public}s "
           "toOverflow=%{public}s maxVisible=%ld",
           reason, r.hadVisibleKey, r.hadOverflowKey, r.fromVisible, r.fromOverflow, r.fromLegacy, r.toVisible,
           r.toOverflow, limit);
  // Applied last, after the old and new lists are logged; the early return above leaves the
  // settings untouched when nothing has to change.
  r.apply(settings_);
}

}  // namespace velmora
