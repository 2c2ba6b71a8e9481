// The Easy page's rotation-mismatch warning: which warning the active source
// gives, what the overlay shows after a dismissal, and its records.

#include "App/AppState.h"
#include "App/Easy/EasyModeModel.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

DiagnosticDetails warningDetails(const EasyRotationMismatchWarning& warning) {
  return {{"source", warning.source},
          {"title", warning.title},
          {"message", warning.message},
          {"detail", warning.detail},
          {"dismissalKey", warning.key()}};
}

}  // namespace

std::optional<EasyRotationMismatchWarning> EasyModeModel::rotationMismatchWarning() const {
  // Without an active frame there is no warning, whatever orientation a source last reported.
  if (!activeFrame()) return std::nullopt;
  const int rotation = state_.phoneDisplayRotationDegrees;
  switch (appState_.activeVideoSource()) {
    case VelmoraVideoSourceKind::iosScreenCaptureUSB:
      // A missing port and a port that has no orientation yet are treated alike: both give no
      // warning.
      if (auto snapshot =
              services_.iosScreenCapture ? services_.iosScreenCapture->lastVideoOrientation() : std::nullopt)
        return EasyRotationMismatchWarning::nativeWarning(*snapshot, rotation);
      return std::nullopt;
    case VelmoraVideoSourceKind::broadcast:
      if (auto snapshot = services_.stream ? services_.stream->lastVideoOrientation() : std::nullopt)
        return EasyRotationMismatchWarning::broadcastWarning(*snapshot, rotation);
      return std::nullopt;
    // Every other source, AirPlay included, never gives a rotation warning.
    default: return std::nullopt;
  }
}

std::optional<EasyRotationMismatchWarning> EasyModeModel::visibleRotationMismatchWarning() const {
  auto warning = rotationMismatchWarning();
  // The dismissal is matched by key, so it hides just the warning it was made for. An empty stored
  // key equals no warning's key, which is why resetting it brings the warning back.
  if (warning && state_.dismissedRotationMismatchWarningKey == warning->key()) return std::nullopt;
  return warning;
}

// Keeps the stored dismissal in step with the warning as it changes from one value to the next.
// Nothing to nothing does nothing; something to nothing is recorded as cleared; anything to
// something is recorded as appeared or updated.
void EasyModeModel::handleRotationMismatchWarningChanged(const std::optional<EasyRotationMismatchWarning>& from,
                                                         const std::optional<EasyRotationMismatchWarning>& to) {
  if (!to) {
    if (!from) return;
    // The dismissal ends with the warning, so the same mismatch shows again if it comes back
    // later.
    updateState([](EasyModeViewState& s) { s.dismissedRotationMismatchWarningKey.reset(); });
    recordRotationMismatchWarning(*from, "cleared");
    return;
  }
  // Another warning shows again even after a dismissal; new words alone do not.
  if (!from || from->key() != to->key())
    updateState([](EasyModeViewState& s) { s.dismissedRotationMismatchWarningKey.reset(); });
  // Recorded as updated even when the key is the same and only the wording differs; in that case
  // the dismissal above was kept.
  recordRotationMismatchWarning(*to, from ? "updated" : "appeared");
}

void EasyModeModel::recordRotationMismatchWarning(const EasyRotationMismatchWarning& warning,
                                                  const std::string& phase) {
  VelmoraLogger::easyMode().info(
      "[EasyRotationWarning] phase=%{public}s source=%{public}s reason=%{public}s detail=%{public}s key=%{public}s",
      phase, warning.source, warning.reason, warning.detail, warning.key());
  // The details carry the words and the key but not the phase, which is added here because the
  // dismissal record below goes without it.
  DiagnosticDetails details = warningDetails(warning);
  details["phase"] = phase;
  FrameDropDiagnostics::shared().recordLifecycle("easyInputSurface", "rotationMismatchWarning", warning.reason,
                                                 std::move(details), "warning");
}

// Stores the key and nothing else: rotationMismatchWarning() still returns the warning, and
// visibleRotationMismatchWarning() is what filters it out.
void EasyModeModel::dismissRotationMismatchWarning(const EasyRotationMismatchWarning& warning) {
  updateState([&](EasyModeViewState& s) { s.dismissedRotationMismatchWarningKey = warning.key(); });
  VelmoraLogger::easyMode().info(
      "[EasyRotationWarning] phase=dismissed source=%{public}s reason=%{public}s detail=%{public}s key=%{public}s",
      warning.source, warning.reason, warning.detail, warning.key());
  FrameDropDiagnostics::shared().recordLifecycle("easyInputSurface", "rotationMismatchWarningDismissed", warning.reason,
                                                 warningDetails(warning), "info");
}

}  // namespace velmora
