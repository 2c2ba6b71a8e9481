/*
 * Turns a window into a frameless, shadowless, non-opaque presentation window and logs its chrome
 * before and after. Applying it stamps an identifier on the window first, then changes the look,
 * clears background fills and hides title-bar views. The reapply path tests that identifier before
 * each pass, so a window that has gone back to another style is left alone. No state is kept here:
 * values are read back from the window through WindowChromeSupport, and queued work holds the
 * window weakly because it may be destroyed before the block runs.
 */
#include "Views/Chrome/VelmoraPresentationWindowChrome.h"

#include <QPointer>
#include <QWidget>
#include <chrono>

#include "App/Chrome/WindowGeometry.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/LogFormat.h"
#include "Utilities/QVMFileDiagnostics.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Chrome/ViewHierarchyTrace.h"
#include "Views/Chrome/WindowChromeSupport.h"

namespace velmora {

namespace S = WindowChromeSupport;
using namespace std::chrono_literals;

namespace {

// Holds plain copies, so the snapshot taken before the changes stays as it was and can be logged
// beside the one taken after them.
struct ChromeState {
  bool titled, fullSizeContent, resizable;
  double contentHeight, layoutHeight;
};

ChromeState readState(QWidget* window) {
  const unsigned long mask = S::styleMask(window);
  return {bool(mask & S::titled), bool(mask & S::fullSizeContentView), bool(mask & S::resizable),
          S::contentHeight(window), S::contentLayoutHeight(window)};
}

// Tests the name of the object's own meta-object, not those of its base classes, as a
// case-insensitive substring: "titlebar" matches a class called MainTitleBarView. A subclass
// without Q_OBJECT reports its nearest base that has it, so it can't be found by its own name.
bool classNameContains(const QObject* object, std::initializer_list<const char*> words) {
  const QString name = QString::fromLatin1(object->metaObject()->className());
  for (const char* word : words)
    if (name.contains(QLatin1String(word), Qt::CaseInsensitive)) return true;
  return false;
}

// Both settings matter. Auto-fill would paint the palette background, and WA_OpaquePaintEvent
// promises Qt that the widget paints all its pixels, so what lies behind it would not be drawn
// first.
void clearBacking(QWidget* view) {
  view->setAutoFillBackground(false);
  view->setAttribute(Qt::WA_OpaquePaintEvent, false);
}

std::string insetsText() { return "(t0.0 l0.0 b0.0 r0.0)"; }  // Qt windows have no safe-area insets

std::string number(double value) { return formatLogMessage("%.1f", value); }

std::string identifierText(QWidget* window) { return S::identifier(window).value_or("nil"); }

}  // namespace

void VelmoraPresentationWindowChrome::apply(QWidget* window, const std::string& reason, bool alwaysOnTop,
                                            bool standardControlsVisible, std::optional<bool> standardTitlebarEnabled) {
  const auto& log = VelmoraLogger::easyMode();
  // Stamped before the look changes: deferred reapply passes continue only if they find this
  // value, and a standard-style restore still in the queue stops when it no longer finds the
  // dashboard's.
  S::setIdentifier(window, presentationWindowIdentifier);
  const ChromeState before = readState(window);
  const unsigned long mask = S::styleMask(window);
  // Compares against the whole required mask, since a plain non-zero test would pass with a single
  // flag present. A mismatch is logged and the rest still runs.
  if ((mask & S::requiredStyleMask) != S::requiredStyleMask)
    log.error(
        "[VelmoraPresentationWindowChrome] immutable style mask missing required flags reason=%{public}s rawValue=%lu",
        reason, mask);
  // Clear background, no shadow, the level, and no title bar or buttons, in one change.
  S::applyLook(window, {.frameless = true, .floating = alwaysOnTop, .shadow = false, .opaque = false});
  if (QWidget* bar = S::toolbar(window)) bar->setVisible(false);

  QWidget* content = S::contentView(window);
  QVMFileDiagnostics::log("PRESENTATION apply reason=" + reason + " contentViewClass=" + S::className(content) +
                          " hostingCast=false safeAreaInsets=" + insetsText() +
                          " contentRectH=" + number(S::contentHeight(window)) +
                          " contentLayoutRectH=" + number(S::contentLayoutHeight(window)));
  // The pointer turns null when the widget is destroyed, which lets the block below detect a
  // window closed during the delay.
  QPointer<QWidget> weak(window);
  // Logs the geometry again once later layout has had 2.5 s to happen. The block doesn't test the
  // identifier, so it describes the window in whatever style it has by then.
  S::queue().asyncAfter(2500ms, [weak, reason] {
    if (!weak) return;
    QWidget* content = S::contentView(weak);
    // If the content view is the window itself, geometry() would carry its screen position. A 360
    // x 780 window at (100, 50) is therefore logged through rect() as (0, 0, 360, 780).
    const QRectF layout = content && content != weak.data() ? QRectF(content->geometry()) : QRectF(weak->rect());
    QVMFileDiagnostics::log("PRESENTATION settled reason=" + reason + " safeAreaInsets=" + insetsText() +
                            " frame=" + WindowGeometry::rectText(weak->frameGeometry()) +
                            " contentLayoutRect=" + WindowGeometry::rectText(layout));
    ViewHierarchyTrace::dump(S::frameView(weak) ? S::frameView(weak) : weak.data(), "presentation-themeframe", 6);
  });

  applyPresentationContentBacking(content, reason, "contentView");
  // The frame view may be null; this helper and the ones after it check for that themselves.
  applyPresentationFrameBacking(S::frameView(window), reason);
  applyPresentationTitlebarBacking(S::frameView(window), reason);
  setTitlebarChromeHidden(true, window, reason);
  logNativeChromeDiagnostics(window, reason);

  // Read after the look, backing and title-bar steps, so that the log shows their combined effect.
  const ChromeState after = readState(window);
  // Without an explicit value the title-bar request follows the controls flag: nullopt with
  // visible controls gives true, an explicit false stays false. The result goes into the log only;
  // the look above is frameless either way.
  const bool requestedStandardTitlebar = standardTitlebarEnabled.value_or(standardControlsVisible);
  // The top band is the content height minus the layout height: 780 and 752 give 28.
  log.info(
      "[VelmoraPresentationWindowChrome] titlebar policy reason=%{public}s branch=transparent-titled-presentation "
      "controlsVisible=%{bool}d requestedStandardTitlebar=%{bool}d beforeTitled=%{bool}d afterTitled=%{bool}d "
      "beforeFullSizeContent=%{bool}d afterFullSizeContent=%{bool}d beforeResizable=%{bool}d afterResizable=%{bool}d "
      "beforeContentHeight=%f beforeLayoutHeight=%f beforeTopBandHeight=%f afterContentHeight=%f "
      "afterLayoutHeight=%f afterTopBandHeight=%f",
      reason, standardControlsVisible, requestedStandardTitlebar, before.titled, after.titled, before.fullSizeContent,
      after.fullSizeContent, before.resizable, after.resizable, before.contentHeight, before.layoutHeight,
      before.contentHeight - before.layoutHeight, after.contentHeight, after.layoutHeight,
      after.contentHeight - after.layoutHeight);
  QWidget* bar = S::toolbar(window);
  // One decorations flag stands for the three buttons, the title-bar transparency and the
  // separator in the log below, because they are switched together.
  const bool buttonsHidden = S::decorationsHidden(window);
  log.info(
      "[VelmoraPresentationWindowChrome] applied reason=%{public}s alwaysOnTop=%{bool}d standardControlsVisible=%{bool}d "
      "standardTitlebarEnabled=false titled=%{bool}d fullSizeContent=%{bool}d resizable=%{bool}d "
      "toolbarHidden=%{bool}d closeHidden=%{bool}d miniaturizeHidden=%{bool}d zoomHidden=%{bool}d "
      "titlebarTransparent=%{bool}d separatorStyle=%{public}s windowOpaque=%{bool}d windowLevel=%ld "
      "contentLayer=%{bool}d frameLayer=%{bool}d",
      reason, alwaysOnTop, standardControlsVisible, after.titled, after.fullSizeContent, after.resizable,
      bar != nullptr && !bar->isVisible(), buttonsHidden, buttonsHidden, buttonsHidden, buttonsHidden,
      buttonsHidden ? "none" : "automatic", S::isOpaque(window), S::level(window), content != nullptr,
      S::frameView(window) != nullptr);
}

// Each pass checks the identifier for itself, since the window can change style between passes.
// Suffixes keep them apart in the log: reason "focus" becomes "focus-immediate",
// "focus-next-runloop" and "focus-after-focus-paint".
void VelmoraPresentationWindowChrome::reapplyAfterSystemChromeUpdate(QWidget* window, const std::string& reason,
                                                                     bool alwaysOnTop, bool standardControlsVisible,
                                                                     std::optional<bool> standardTitlebarEnabled) {
  // Comparing optionals also rejects a window with no identifier, because an empty optional never
  // equals a filled one.
  if (S::identifier(window) != std::optional<std::string>(presentationWindowIdentifier)) {
    VelmoraLogger::easyMode().info(
        "[VelmoraPresentationWindowChrome] reapply skipped reason=%{public}s branch=not-presentation "
        "identifier=%{public}s",
        reason, identifierText(window));
    return;
  }
  apply(window, reason + "-immediate", alwaysOnTop, standardControlsVisible, standardTitlebarEnabled);
  QPointer<QWidget> weak(window);
  // Captures copies, as the queued calls run after this method has returned and its reference
  // parameters may be gone.
  auto deferred = [weak, reason, standardControlsVisible, standardTitlebarEnabled](const char* phase,
                                                                                   const std::string& suffix) {
    const auto& log = VelmoraLogger::easyMode();
    // Must come before the identifier test, which reads from the window.
    if (!weak) {
      log.info("[VelmoraPresentationWindowChrome] deferred apply skipped reason=%{public}s phase=%{public}s "
               "branch=no-window",
               reason, phase);
      return;
    }
    if (S::identifier(weak) != std::optional<std::string>(presentationWindowIdentifier)) {
      log.info("[VelmoraPresentationWindowChrome] deferred apply skipped reason=%{public}s phase=%{public}s "
               "branch=not-presentation identifier=%{public}s",
               reason, phase, identifierText(weak));
      return;
    }
    // The preference, not the caller's value: it may have changed meanwhile.
    const bool onTop = UserDefaults::standard().boolForKey("alwaysOnTop");
    apply(weak, reason + suffix, onTop, standardControlsVisible, standardTitlebarEnabled);
  };
  S::queue().async([deferred] { deferred("next-runloop", "-next-runloop"); });
  S::queue().asyncAfter(50ms, [deferred] { deferred("after-focus-paint", "-after-focus-paint"); });
}

// Works in both directions: the presentation passes true, and the standard style passes false to
// bring back what was hidden.
void VelmoraPresentationWindowChrome::setTitlebarChromeHidden(bool hidden, QWidget* window, const std::string& reason) {
  QWidget* frame = S::frameView(window);
  if (!frame) {
    VelmoraLogger::easyMode().info(
        "[VelmoraPresentationWindowChrome] titlebar chrome toggle skipped reason=%{public}s hidden=%{bool}d "
        "branch=no-frame-view",
        reason, hidden);
    return;
  }
  QWidget* content = S::contentView(window);
  for (QWidget* child : frame->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // The content view stays untouched even if its class name matches, and a child that is a
    // window of its own isn't part of this frame.
    if (child == content || child->isWindow()) continue;
    if (!classNameContains(child, {"titlebar", "backdrop"})) continue;
    // isHidden() reflects the child's own state, while isVisible() is also false when an ancestor
    // is hidden. Skipping children already in the wanted state limits the log to real changes.
    if (child->isHidden() == hidden) continue;
    child->setHidden(hidden);
    VelmoraLogger::easyMode().info(
        "[VelmoraPresentationWindowChrome] titlebar chrome %{public}s reason=%{public}s viewClass=%{public}s",
        hidden ? "hidden" : "restored", reason, S::className(child));
  }
}

void VelmoraPresentationWindowChrome::applyPresentationContentBacking(QWidget* view, const std::string& reason,
                                                                      const std::string& source) {
  if (!view) {
    VelmoraLogger::easyMode().info(
        "[VelmoraPresentationWindowChrome] backing skipped reason=%{public}s source=%{public}s branch=no-view", reason,
        source);
    return;
  }
  clearBacking(view);
  VelmoraLogger::easyMode().debug(
      "[VelmoraPresentationWindowChrome] content backing clear reason=%{public}s source=%{public}s "
      "viewClass=%{public}s wantsLayer=%{bool}d hasLayer=%{bool}d",
      reason, source, S::className(view), true, true);
}

// Clears the frame view alone; matching views below it are handled by
// applyPresentationTitlebarBacking.
void VelmoraPresentationWindowChrome::applyPresentationFrameBacking(QWidget* view, const std::string& reason) {
  if (!view) {
    VelmoraLogger::easyMode().info(
        "[VelmoraPresentationWindowChrome] frame backing skipped reason=%{public}s branch=no-frame-view", reason);
    return;
  }
  clearBacking(view);
  VelmoraLogger::easyMode().debug(
      "[VelmoraPresentationWindowChrome] frame backing clear reason=%{public}s viewClass=%{public}s "
      "wantsLayer=%{bool}d hasLayer=%{bool}d",
      reason, S::className(view), true, true);
}

// Walks the tree depth first, testing descendants but not the starting widget. It descends into
// children whether or not they match, so a title-bar view nested in a plain container is found
// too.
void VelmoraPresentationWindowChrome::applyPresentationTitlebarBacking(QWidget* view, const std::string& reason) {
  if (!view) return;
  for (QWidget* child : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Skips the recursion as well, which leaves the whole subtree of a separate window alone.
    if (child->isWindow()) continue;
    if (classNameContains(child, {"titlebar", "toolbar"})) {
      clearBacking(child);
      VelmoraLogger::easyMode().debug(
          "[VelmoraPresentationWindowChrome] titlebar backing clear reason=%{public}s viewClass=%{public}s "
          "wantsLayer=%{bool}d hasLayer=%{bool}d",
          reason, S::className(child), true, true);
    }
    applyPresentationTitlebarBacking(child, reason);
  }
}

// Reads without changing the window. A missing frame view is logged as -1.0, which can't be
// mistaken for a real width or height of zero.
void VelmoraPresentationWindowChrome::logNativeChromeDiagnostics(QWidget* window, const std::string& reason) {
  QWidget* frame = S::frameView(window);
  const double content = S::contentHeight(window), layout = S::contentLayoutHeight(window);
  VelmoraLogger::easyMode().info(
      "[VelmoraNativeChromeDebug] diagnostics reason=%{public}s branch=log-only-no-native-overlays contentHeight=%f "
      "layoutHeight=%f topBandHeight=%f frameViewClass=%{public}s frameViewWidth=%s frameViewHeight=%s",
      reason, content, layout, content - layout, S::className(frame), frame ? number(frame->width()) : "-1.0",
      frame ? number(frame->height()) : "-1.0");
}

}  // namespace velmora
