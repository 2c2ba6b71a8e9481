#include "App/Easy/EasyToolbarPanelSync.h"

#include <algorithm>

#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/Easy/EasyModeAutoUnlock.h"
#include "App/Easy/EasyModeLifecycle.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "App/PasscodeManager.h"
#include "Bluetooth/HIDPorts.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

bool allowed(const AppSettings::Choice& choice, const std::string& value) {
  const auto& values = choice.allowedValues;
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::string sanitizedAnchor(const std::string& anchor) { return anchor == "above" ? "above" : "below"; }

const char* text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string EasyFloatingToolbarPanelContentValue::sanitizedBackgroundStyle() const {
  return allowed(AppSettings::EasyToolbarBackgroundStyleChoice(), backgroundStyle) ? backgroundStyle : "solid";
}

EasyToolbarPanelSync::EasyToolbarPanelSync(EasyModeModel& model,
                                           std::shared_ptr<EasyFloatingToolbarPanelPort> floatingToolbarPanel,
                                           std::shared_ptr<EasyFloatingToolbarPanelPort> automationToolbarPanel)
    : model_(model),
      floatingToolbarPanel_(std::move(floatingToolbarPanel)),
      automationToolbarPanel_(std::move(automationToolbarPanel)),
      alive_(std::make_shared<EasyToolbarPanelSync*>(this)) {
  EasyModeAutoUnlock::Environment env;
  env.readPasscode = [](QObject* context, std::function<void(PasscodeManager::ReadResult)> done) {
    PasscodeManager::read(context, std::move(done));
  };
  env.settingEnabled = [this] { return model_.settings().autoUnlock(); };
  env.bluetoothConnected = [this] {
    const auto& hid = model_.services().bluetoothHIDPanel;
    return hid && hid->isBluetoothHIDConnected();
  };
  env.activeVideoSource = [this] { return toString(model_.appState().activeVideoSource()); };
  env.hasActiveFrame = [this] { return model_.activeFrame().has_value(); };
  env.unlock = [this](const std::string& passcode, const std::string& source) {
    HIDCommandPort* controller = model_.services().hidCommands;
    return controller ? controller->performEasyAutoUnlock(passcode, source)
                      : EasyAutoUnlockHIDResult::bluetoothDisconnected();
  };
  env.feedback.get = [this] { return model_.state().easyAutoUnlockFeedback; };
  env.feedback.set = [this](const std::optional<EasyAutoUnlockFeedback>& value) {
    model_.updateState([&](EasyModeViewState& s) { s.easyAutoUnlockFeedback = value; });
  };
  autoUnlock_ = std::make_unique<EasyModeAutoUnlock>(std::move(env), model_.mainQueue());
  EasyModeLifecycle* page = &model_.lifecycle();
  automation_.toggleRecording = [page](const std::string& s) { page->toggleEasyAutomationRecording(s); };
  automation_.stopReplay = [page](const std::string& s) { page->stopEasyAutomationReplay(s); };
  automation_.toggleAgentEndpoint = [page](const std::string& s) { page->toggleAgentEndpointServer(s); };
  automation_.copyAgentAccessToken = [page](const std::string& s) { page->copyAgentEndpointAccessToken(s); };
  automation_.playSession = [page](const EasyAutomationReplaySessionSummary& session, bool loop, const std::string& s) {
    page->playEasyAutomationSession(session, loop, s);
  };
  model_.setToolbarSyncs({[this](const std::string& r) { syncFloatingToolbarPanel(r); },
                          [this](const std::string& r) { syncAutomationToolbarPanel(r); }});
}

EasyToolbarPanelSync::~EasyToolbarPanelSync() { model_.setToolbarSyncs({}); }

std::string EasyToolbarPanelSync::oppositeFloatingToolbarAnchor(const std::string& anchor) {
  return sanitizedAnchor(anchor) == "above" ? "below" : "above";
}

QSizeF EasyToolbarPanelSync::floatingToolbarContentSize(std::size_t visibleCount, bool hasOverflow) {
  const double n = double(visibleCount + (hasOverflow ? 1 : 0));
  const double width = 24 + 28 * n + 8 * std::max(n - 1, 0.0) + 16;
  return {std::max(width, 44.0), 44};
}

EasyToolbarCommandContext EasyToolbarPanelSync::commandContext() {
  std::weak_ptr<EasyToolbarPanelSync*> weak = alive_;
  auto withSelf = [weak](auto body) {
    return [weak, body](const std::string& source) {
      if (const auto alive = weak.lock()) body(**alive, source);
    };
  };
  EasyToolbarCommandContext c;
  c.bluetoothHIDPanel = model_.services().hidCommands;
  c.phoneDisplayRotationDegrees = model_.state().phoneDisplayRotationDegrees;
  c.settings = &model_.settings();
  auto stateBinding = [weak](auto member) {
    using T = std::remove_cvref_t<decltype(std::declval<EasyModeViewState>().*member)>;
    EasyBinding<T> b;
    b.get = [weak, member]() -> T {
      const auto alive = weak.lock();
      return alive ? (*alive)->model_.state().*member : T{};
    };
    b.set = [weak, member](const T& value) {
      if (const auto alive = weak.lock())
        (*alive)->model_.updateState([&](EasyModeViewState& s) { s.*member = value; });
    };
    return b;
  };
  c.mirrorPrivacyBlurEnabled = stateBinding(&EasyModeViewState::mirrorPrivacyBlurEnabled);
  c.showEasyShortcutHelp = stateBinding(&EasyModeViewState::showEasyShortcutHelp);
  c.easyAutoUnlockFeedback = stateBinding(&EasyModeViewState::easyAutoUnlockFeedback);
  c.returnToDashboard =
      withSelf([](EasyToolbarPanelSync& self, const std::string& source) { self.model_.returnToDashboard(source); });
  c.rotateScreen =
      withSelf([](EasyToolbarPanelSync& self, const std::string& source) { self.rotatePhoneDisplay(source); });
  c.disconnectStream = withSelf([](EasyToolbarPanelSync& self, const std::string& source) {
    self.model_.videoSources().disconnectEasyVideoStream(source);
  });
  c.performEasyAutoUnlock =
      withSelf([](EasyToolbarPanelSync& self, const std::string& source) { self.performEasyAutoUnlock(source); });
  c.phoneInputConnected = [weak] {
    const auto alive = weak.lock();
    if (!alive) return false;
    const auto& panel = (*alive)->model_.services().bluetoothHIDPanel;
    return panel && panel->isBluetoothHIDConnected();
  };
  c.videoStreamActive = [weak] {
    const auto alive = weak.lock();
    if (!alive) return false;
    const EasyModeModel& model = (*alive)->model_;
    const EasyModeServices& services = model.services();
    return model.activeFrame().has_value() ||
           (services.airPlayStream && services.airPlayStream->state().isClientConnected) ||
           (services.iosScreenCapture && services.iosScreenCapture->isCapturing());
  };
  return c;
}

void EasyToolbarPanelSync::syncFloatingToolbarPanel(const std::string& reason) {
  AppSettings& settings = model_.settings();
  const EasyToolbarCommandLayout layout = model_.easyToolbarLayout();
  const std::string visible = EasyToolbarCommands::storageValue(layout.visibleCommands);
  const std::string overflow = EasyToolbarCommands::storageValue(layout.overflowCommands);
  const std::string style = settings.easyToolbarStyle();
  if (!allowed(AppSettings::EasyToolbarStyleChoice(), style)) {
    VelmoraLogger::easyMode().info(
        "[EasyToolbarStyle] sync sanitized style reason=%{public}s requested=%{public}s applied=%{public}s", reason,
        style, std::string("floating"));
    settings.setEasyToolbarStyle("floating");
    return;
  }
  const std::string storedAnchor = settings.easyFloatingToolbarAnchor();
  const std::string anchor = sanitizedAnchor(storedAnchor);
  if (anchor != storedAnchor) {
    VelmoraLogger::easyMode().info(
        "[EasyFloatingToolbarPanel] anchor sanitized reason=%{public}s requested=%{public}s applied=%{public}s", reason,
        storedAnchor, anchor);
    settings.setEasyFloatingToolbarAnchor(anchor);
  }
  std::weak_ptr<EasyFloatingToolbarPanelPort> panel = floatingToolbarPanel_;
  EasyFloatingToolbarPanelContentValue content;
  content.windowControlState = floatingToolbarPanel_->windowControlState(reason);
  const QSizeF size = floatingToolbarContentSize(layout.visibleCommands.size(), !layout.overflowCommands.empty());
  content.visibleCommands = layout.visibleCommands;
  content.overflowCommands = layout.overflowCommands;
  content.commands = commandContext();
  content.backgroundStyle = settings.easyToolbarBackgroundStyle();
  content.backgroundStyle = content.sanitizedBackgroundStyle();
  auto onPanel = [panel](auto body) {
    return [panel, body](auto&&... args) {
      if (const auto p = panel.lock()) body(*p, args...);
    };
  };
  content.closeHostWindow =
      onPanel([](EasyFloatingToolbarPanelPort& p) { p.performHostWindowClose("native-close-button"); });
  content.miniaturizeHostWindow =
      onPanel([](EasyFloatingToolbarPanelPort& p) { p.performHostWindowMiniaturize("native-miniaturize-button"); });
  content.zoomHostWindow =
      onPanel([](EasyFloatingToolbarPanelPort& p) { p.performHostWindowZoom("native-zoom-button"); });
  const bool allowsDragging = settings.easyFloatingToolbarAllowsDragging();
  content.allowsHostWindowDragging = allowsDragging;
  content.beginHostWindowDrag = onPanel([](EasyFloatingToolbarPanelPort& p, const EasyToolbarDragEvent& e) {
    p.beginHostWindowDrag(e, "floating-toolbar-drag-surface");
  });
  content.updateHostWindowDrag = onPanel([](EasyFloatingToolbarPanelPort& p, const EasyToolbarDragEvent& e) {
    p.updateHostWindowDrag(e, "floating-toolbar-drag-surface");
  });
  content.endHostWindowDrag = onPanel([](EasyFloatingToolbarPanelPort& p, const EasyToolbarDragEvent& e) {
    p.endHostWindowDrag(e, "floating-toolbar-drag-surface");
  });
  const std::string layoutLog =
      "visible=" + visible + " overflow=" + overflow + " visibleLimit=" +
      std::to_string(EasyToolbarCommandLayout::clampedVisibleLimit(settings.easyToolbarVisibleCommandLimit())) +
      " backgroundStyle=" + content.backgroundStyle;
  floatingToolbarPanel_->update(model_.state().isEasyModeVisible, settings.easyToolbarAlwaysVisible(),
                                settings.alwaysOnTop(), anchor, allowsDragging, layoutLog, std::move(content), size,
                                reason);
}

void EasyToolbarPanelSync::syncAutomationToolbarPanel(const std::string& reason) {
  const AppSettings& settings = model_.settings();
  const EasyModeServices& services = model_.services();
  const std::string mainAnchor = sanitizedAnchor(settings.easyFloatingToolbarAnchor());
  const std::string automationAnchor = oppositeFloatingToolbarAnchor(mainAnchor);
  const bool easyVisible = model_.state().isEasyModeVisible;
  const bool recording = services.automationRecorder && services.automationRecorder->isRecording();
  const bool replaying = services.automationReplayEngine && services.automationReplayEngine->isReplaying();
  // Shown with the page: it is the only place recording, replay and the endpoint start from.
  const bool visible = easyVisible;
  const bool framePresent = model_.activeFrame().has_value();
  const bool agentEnabled = model_.state().agentEndpointEnabled;
  const bool agentListening = services.agentEndpointServer && services.agentEndpointServer->isListening();

  std::weak_ptr<EasyToolbarPanelSync*> weak = alive_;
  auto withSelf = [weak](auto body) {
    return [weak, body](auto&&... args) {
      if (const auto alive = weak.lock()) body(**alive, args...);
    };
  };
  auto action = [&](std::function<void(const std::string&)> AutomationActions::*member) {
    return withSelf([member](EasyToolbarPanelSync& self) {
      if (self.automation_.*member) (self.automation_.*member)("automation-toolbar");
    });
  };
  EasyAutomationToolbarValue value;
  value.recorder = services.automationRecorder;
  value.replayEngine = services.automationReplayEngine;
  value.agentEndpointServer = services.agentEndpointServer;
  value.hasFrame = framePresent;
  value.agentEndpointEnabled = agentEnabled;
  value.toggleRecording = action(&AutomationActions::toggleRecording);
  value.stopReplay = action(&AutomationActions::stopReplay);
  value.toggleAgentEndpoint = action(&AutomationActions::toggleAgentEndpoint);
  value.copyAgentAccessToken = action(&AutomationActions::copyAgentAccessToken);
  value.refreshSessions = withSelf([](EasyToolbarPanelSync& self) {
    if (const auto& replay = self.model_.services().automationReplayEngine)
      replay->refreshSessions("automation-toolbar");
  });
  value.playSession = withSelf([](EasyToolbarPanelSync& self, const EasyAutomationReplaySessionSummary& s, bool loop) {
    if (self.automation_.playSession) self.automation_.playSession(s, loop, "automation-toolbar");
  });
  VelmoraLogger::automation().info(
      "[EasyAutomationToolbarPanel] sync requested reason=%{public}s visible=%{bool}d easyVisible=%{bool}d "
      "recording=%{bool}d replaying=%{bool}d mainAnchor=%{public}s automationAnchor=%{public}s agentEnabled=%{bool}d "
      "agentListening=%{bool}d framePresent=%{bool}d",
      reason, visible, easyVisible, recording, replaying, mainAnchor, automationAnchor, agentEnabled, agentListening,
      framePresent);
  const std::string layoutLog = "mainAnchor=" + mainAnchor + " automationAnchor=" + automationAnchor +
                                " agentEnabled=" + text(agentEnabled) + " agentListening=" + text(agentListening);
  automationToolbarPanel_->update(visible, settings.easyToolbarAlwaysVisible(), settings.alwaysOnTop(),
                                  automationAnchor, false, layoutLog, std::move(value), automationToolbarContentSize,
                                  reason);
}

void EasyToolbarPanelSync::attachHostWindow(QWindow* window, const std::string& reason) {
  floatingToolbarPanel_->attachHostWindow(window, reason);
  syncFloatingToolbarPanel("host-window-" + reason);
  automationToolbarPanel_->attachHostWindow(window, reason);
  syncAutomationToolbarPanel("host-window-" + reason);
}

void EasyToolbarPanelSync::hidePanels(const std::string& reason) {
  for (const auto& panel : {floatingToolbarPanel_, automationToolbarPanel_}) {
    panel->setDesiredVisible(false);
    panel->orderOut(reason);
  }
}

void EasyToolbarPanelSync::rotatePhoneDisplay(const std::string& source) {
  const int current = EasyModeModel::normalizedRotation(model_.state().phoneDisplayRotationDegrees);
  const int next = current == 0 ? 90 : current == 90 ? 270 : 0;
  const bool orientationChanges = EasyModeModel::isSideways(current) != EasyModeModel::isSideways(next);
  const QSizeF surface = model_.state().phoneSurfaceSize, available = model_.state().phoneSurfaceAvailableSize;
  VelmoraLogger::easyMode().info(
      "[EasyRotation] toggle selected source=%{public}s from=%ld to=%ld orientationChanges=%{bool}d "
      "measuredSurfaceWidth=%f measuredSurfaceHeight=%f availableWidth=%f availableHeight=%f",
      source, long(current), long(next), orientationChanges, surface.width(), surface.height(), available.width(),
      available.height());
  model_.updateState([next](EasyModeViewState& s) { s.phoneDisplayRotationDegrees = next; });
  syncFloatingToolbarPanel("display-rotation-changed");
}

void EasyToolbarPanelSync::performEasyAutoUnlock(const std::string& source) {
  autoUnlock_->performEasyAutoUnlock(source);
}

void EasyToolbarPanelSync::handleToolbarStyleChanged(const std::string& style) {
  const Logger& log = VelmoraLogger::easyMode();
  if (!allowed(AppSettings::EasyToolbarStyleChoice(), style)) {
    log.info("[EasyToolbarStyle] alternate toolbar style disabled requested=%{public}s applied=floating", style);
    model_.settings().setEasyToolbarStyle("floating");
    return;
  }
  log.info("[EasyToolbarStyle] style preference changed style=floating visible=%{bool}d",
           model_.state().isEasyModeVisible);
  model_.resetPresentationHeaderReveal("toolbar-style-floating");
  syncFloatingToolbarPanel("toolbar-style-changed");
  syncAutomationToolbarPanel("toolbar-style-changed");
}

void EasyToolbarPanelSync::handleToolbarAlwaysVisibleChanged(bool enabled) {
  VelmoraLogger::easyMode().info(
      "[EasyToolbarStyle] always-visible preference changed enabled=%{bool}d style=%{public}s visible=%{bool}d",
      enabled, std::string("floating"), model_.state().isEasyModeVisible);
  syncFloatingToolbarPanel("always-visible-preference-changed");
  syncAutomationToolbarPanel("always-visible-preference-changed");
}

void EasyToolbarPanelSync::handleFloatingToolbarAnchorChanged(const std::string& anchor) {
  const Logger& log = VelmoraLogger::easyMode();
  if (anchor != "above" && anchor != "below") {
    log.info("[EasyFloatingToolbarPanel] anchor preference sanitized requested=%{public}s applied=%{public}s", anchor,
             std::string("below"));
    model_.settings().setEasyFloatingToolbarAnchor("below");
    return;
  }
  log.info("[EasyFloatingToolbarPanel] anchor preference changed anchor=%{public}s", anchor);
  syncFloatingToolbarPanel("anchor-preference-changed");
  syncAutomationToolbarPanel("anchor-preference-changed");
}

void EasyToolbarPanelSync::handleFloatingToolbarDraggingChanged(bool allowsDragging) {
  VelmoraLogger::easyMode().info("[EasyFloatingToolbarPanel] dragging preference changed allowsDragging=%{bool}d",
                                 allowsDragging);
  syncFloatingToolbarPanel("dragging-preference-changed");
  syncAutomationToolbarPanel("dragging-preference-changed");
}

void EasyToolbarPanelSync::handleToolbarVisibleCommandLimitChanged(long long limit) {
  const Logger& log = VelmoraLogger::easyMode();
  const long long clamped = EasyToolbarCommandLayout::clampedVisibleLimit(limit);
  if (clamped != limit) {
    log.info("[EasyToolbarLayout] visible limit sanitized requested=%ld applied=%ld", long(limit), long(clamped));
    model_.settings().setEasyToolbarVisibleCommandLimit(clamped);
    return;
  }
  log.info("[EasyToolbarLayout] visible limit changed value=%ld", long(limit));
  model_.normalizeEasyToolbarLayoutIfNeeded("visible-limit-changed");
  syncFloatingToolbarPanel("visible-limit-changed");
}

void EasyToolbarPanelSync::handleToolbarBackgroundStyleChanged(const std::string& style) {
  const Logger& log = VelmoraLogger::easyMode();
  if (!allowed(AppSettings::EasyToolbarBackgroundStyleChoice(), style)) {
    log.info("[EasyFloatingToolbarPanel] background style sanitized requested=%{public}s applied=%{public}s", style,
             std::string("solid"));
    model_.settings().setEasyToolbarBackgroundStyle("solid");
    return;
  }
  log.info("[EasyFloatingToolbarPanel] background style changed style=%{public}s", style);
  syncFloatingToolbarPanel("background-style-changed");
}

void EasyToolbarPanelSync::handleAlwaysOnTopChanged(bool enabled) {
  VelmoraLogger::easyMode().info("[EasyFloatingToolbarPanel] always-on-top preference changed enabled=%{bool}d",
                                 enabled);
  syncFloatingToolbarPanel("always-on-top-preference-changed");
  syncAutomationToolbarPanel("always-on-top-preference-changed");
}

void EasyToolbarPanelSync::addToolbarPreferenceWatches() {
  EasyChangeEngine& changes = model_.changes();
  AppSettings& settings = model_.settings();
  constexpr auto group = EasyChangeGroup::toolbarPreferences;
  std::weak_ptr<EasyToolbarPanelSync*> weak = alive_;
  auto order = [&](const char* key, std::string (AppSettings::*read)() const, LogFormatString<std::string> line,
                   const char* reason) {
    changes.watch<std::string>(
        group, key, [&settings, read] { return (settings.*read)(); },
        [weak, line, reason](const std::string&, const std::string& now) {
          const auto alive = weak.lock();
          if (!alive) return;
          VelmoraLogger::easyMode().info(line, now);
          (*alive)->model_.normalizeEasyToolbarLayoutIfNeeded(reason);
          (*alive)->syncFloatingToolbarPanel(reason);
        });
  };
  order("easyToolbarCommandOrder", &AppSettings::easyToolbarCommandOrder,
        "[EasyToolbarPanelSync] legacy toolbar order changed value=%{public}s", "legacy-order-changed");
  order("easyToolbarVisibleCommandOrder", &AppSettings::easyToolbarVisibleCommandOrder,
        "[EasyToolbarPanelSync] toolbar visible order changed value=%{public}s", "visible-order-changed");
  order("easyToolbarOverflowCommandOrder", &AppSettings::easyToolbarOverflowCommandOrder,
        "[EasyToolbarPanelSync] toolbar overflow order changed value=%{public}s", "overflow-order-changed");
  auto handled = [&]<typename T, typename V>(const char* key, V (AppSettings::*read)() const,
                                             void (EasyToolbarPanelSync::*handler)(T)) {
    using Value = std::remove_cvref_t<V>;
    changes.watch<Value>(
        group, key, [&settings, read] { return (settings.*read)(); },
        [weak, handler](const Value&, const Value& now) {
          if (const auto alive = weak.lock()) ((*alive)->*handler)(now);
        });
  };
  handled("easyToolbarStyle", &AppSettings::easyToolbarStyle, &EasyToolbarPanelSync::handleToolbarStyleChanged);
  handled("easyToolbarAlwaysVisible", &AppSettings::easyToolbarAlwaysVisible,
          &EasyToolbarPanelSync::handleToolbarAlwaysVisibleChanged);
  handled("easyFloatingToolbarAnchor", &AppSettings::easyFloatingToolbarAnchor,
          &EasyToolbarPanelSync::handleFloatingToolbarAnchorChanged);
  handled("easyFloatingToolbarAllowsDragging", &AppSettings::easyFloatingToolbarAllowsDragging,
          &EasyToolbarPanelSync::handleFloatingToolbarDraggingChanged);
  handled("easyToolbarVisibleCommandLimit", &AppSettings::easyToolbarVisibleCommandLimit,
          &EasyToolbarPanelSync::handleToolbarVisibleCommandLimitChanged);
  handled("easyToolbarBackgroundStyle", &AppSettings::easyToolbarBackgroundStyle,
          &EasyToolbarPanelSync::handleToolbarBackgroundStyleChanged);
  handled("alwaysOnTop", &AppSettings::alwaysOnTop, &EasyToolbarPanelSync::handleAlwaysOnTopChanged);
}

}  // namespace velmora
