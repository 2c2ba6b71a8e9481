#pragma once

#include <optional>
#include <string>

class QWidget;

namespace velmora {

// Puts a main window into the phone presentation while it shows Easy mode:
// no title bar, no buttons, no shadow, a clear background, and keeps it
// there after the system redraws its chrome on focus changes.
struct VelmoraPresentationWindowChrome {
  static constexpr const char* presentationWindowIdentifier = "Velmora.presentation";

  static void apply(QWidget* window, const std::string& reason, bool alwaysOnTop, bool standardControlsVisible,
                    std::optional<bool> standardTitlebarEnabled);
  // Applies at once, on the next main-queue turn and 0.05 s later; only to
  // windows that still carry the presentation identifier.
  static void reapplyAfterSystemChromeUpdate(QWidget* window, const std::string& reason, bool alwaysOnTop,
                                             bool standardControlsVisible, std::optional<bool> standardTitlebarEnabled);
  // Hides or shows the title-bar views directly under the window's frame view.
  static void setTitlebarChromeHidden(bool hidden, QWidget* window, const std::string& reason);
  // Logs the window's chrome geometry; the floating panels ask for it too.
  static void logNativeChromeDiagnostics(QWidget* window, const std::string& reason);

 private:
  static void applyPresentationContentBacking(QWidget* view, const std::string& reason, const std::string& source);
  static void applyPresentationFrameBacking(QWidget* view, const std::string& reason);
  static void applyPresentationTitlebarBacking(QWidget* view, const std::string& reason);
};

}  // namespace velmora
