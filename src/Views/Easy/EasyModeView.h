#pragma once

#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyPhoneScreenSize.h"
#include "Shared/VelmoraLaunchMode.h"
#include "Views/Easy/EasyPhoneSurfaceLayout.h"
#include "Views/Easy/EasyPhoneSurfaceOverlays.h"
#include "Views/Easy/EasyWaitingView.h"

class QGraphicsProxyWidget;
class QGraphicsScene;
class QGraphicsView;
class QWindow;

namespace velmora {

class AppState;
class HIDDesktopInputPort;
class EasyAirPlayPINPanelController;
class EasyConnectionTutorialHostWindowReader;
class EasyConnectionTutorialPanelController;
class EasyFloatingToolbarPanelController;
class EasyShortcutHelpPanel;
class EasyToolbarPanelSync;
class EasyPanelOrchestration;
class EasyPhoneSurfaceSizeReader;
class EasyPhoneSurfaceStack;
class EasyVideoFrameLayerView;
class EasyWindowBinder;
class EasyWindowMoveHandle;
class EasyWindowSizingController;
class InteractiveTutorialCoordinator;
class InteractiveTutorialOverlay;
class DispatchQueue;
class UserDefaults;
class VelmoraSetupTutorialWindowController;

// The Easy mode page: the window is the phone surface alone, fitted at the
// phone's aspect ratio to the top-leading corner, turned for the display
// rotation, clipped to the phone's outline and bound as the HID input
// surface. It returns its window home through `setSelectedMode`.
class EasyModeView : public QWidget {
  Q_OBJECT

 public:
  struct Environment {
    // The managers; the real ones over the process-wide services when none.
    std::optional<EasyModeServices> services{};
    // The controller the surface is bound to; the services' own when none.
    HIDDesktopInputPort* bluetoothHIDPanel = nullptr;
    InteractiveTutorialCoordinator* tutorial = nullptr;  // shared() when none
    UserDefaults* defaults = nullptr;                    // the standard defaults when none
    DispatchQueue* mainQueue = nullptr;                  // MainQueue::shared() when none
    std::function<VelmoraLaunchMode()> selectedMode{};   // easy when none
    bool sizesWindow = true;                             // false: the window's size is left to the caller
  };

  EasyModeView(AppState& appState, std::function<void(VelmoraLaunchMode)> setSelectedMode, QWidget* parent = nullptr);
  EasyModeView(AppState& appState, std::function<void(VelmoraLaunchMode)> setSelectedMode, Environment environment,
               QWidget* parent = nullptr);
  ~EasyModeView() override;

  void returnToDashboard() const {
    if (setSelectedMode_) setSelectedMode_(VelmoraLaunchMode::home);
  }

  EasyModeModel& model() { return *model_; }
  // Light only for a stored "light".
  bool prefersLightScheme() const { return model_->easyPrefersLightColorScheme(); }
  int phoneDisplayRotationDegrees() const { return model_->state().phoneDisplayRotationDegrees; }
  void setPhoneDisplayRotationDegrees(int degrees);
  QSizeF phoneScreenSize() const { return model_->state().phoneScreenSize; }
  QSizeF displayedPhoneScreenSize() const { return model_->displayedPhoneScreenSize(); }
  QSizeF phoneSurfaceSize() const { return model_->state().phoneSurfaceSize; }
  QSizeF phoneSurfaceAvailableSize() const { return model_->state().phoneSurfaceAvailableSize; }
  EasyPhoneSurfaceLayout currentLayout() const;

  // The surface container (outline, border, handle) and the layer stack.
  QWidget* phoneSurfaceContainer() const { return container_; }
  EasyPhoneSurfaceStack* phoneSurface() const { return stack_; }
  EasyWindowMoveHandle* easyWindowMoveHandle() const { return handle_; }
  // The live picture, while the active source has a frame.
  EasyVideoFrameLayerView* picture() const;
  // Shows the stack turned while the rotation is not 0.
  QGraphicsView* rotatedView() const { return rotatedView_; }
  InteractiveTutorialOverlay* tutorialOverlay() const { return tutorialOverlay_; }

  void updatePhoneSurfaceSize(QSizeF measured, QSizeF availableSize, const EasyPhoneSurfaceLayout& layout);
  void logPhoneSurfaceLayout(const std::string& reason, QSizeF availableSize,
                             const EasyPhoneSurfaceLayout& layout) const;

  // The waiting screen and the two floating panels.
  EasyWaitingView* waitingView() const;
  EasyWaitingView::Inputs waitingViewInputs() const;
  void forgetWaitingViewTargets();
  void reportPictureToTutorial();
  EasyPanelOrchestration& panels() const { return *panels_; }
  EasyAirPlayPINPanelController& airPlayPINPanel() const { return *pinPanel_; }
  EasyConnectionTutorialPanelController& connectionTutorialPanel() const { return *tutorialPanel_; }
  // The setup guide's window, opened from the Bluetooth auto-connect card.
  VelmoraSetupTutorialWindowController& setupTutorial() const { return *setupTutorial_; }
  // The two floating toolbars and their sync.
  EasyFloatingToolbarPanelController& floatingToolbarPanel() const { return *floatingToolbarPanel_; }
  EasyFloatingToolbarPanelController& automationToolbarPanel() const { return *automationToolbarPanel_; }
  EasyToolbarPanelSync& toolbars() const { return *toolbars_; }
  EasyShortcutHelpPanel* shortcutHelpPanel() const;

 signals:
  // The host window reader's reports, after the page's own steps.
  void hostWindowReported(QWindow* window, const QString& reason);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void build();
  QMarginsF safeAreaInsets() const;
  void refresh();
  void logRotationChange(int degrees) const;
  QSizeF viewSize() const { return model_->state().viewSize; }
  void relayout();
  void applyRotation();
  void refreshStack();
  // The picture's sources and handlers (EasyModeViewPicture.cpp).
  void installPicture();
  bool activeFrameExists() const;
  // The phone screen size that the picture's frames bring.
  void followPictureFrameSize(QSize size);
  EasyPhoneScreenSize::Context phoneScreenContext() const;
  // The AirPlay fit line, for AirPlay frames only.
  void logAirPlayRenderGeometry(const QImage& frame, const std::string& trigger);
  void configurePicture();
  void handleActiveFramePublished(const QImage& frame);
  void refreshBinder();
  void bindInputSurface(QWindow* window, QRectF frameInWindow, int rotation);
  void handleHostWindow(QWindow* window, const std::string& reason);
  // Hands the window sizing controller the page's current inputs.
  void updateWindowSizing(const std::string& reason);

  AppState& appState_;
  std::function<void(VelmoraLaunchMode)> setSelectedMode_;
  Environment environment_;
  // Shared with a pending clean-up, which may outlive the page.
  std::shared_ptr<EasyModeModel> model_;

  // What the widgets were last laid out for.
  QSizeF shownPhoneScreenSize_{390, 844};
  int shownRotation_ = 0;
  std::optional<QSizeF> lastAvailableSize_;
  std::optional<EasyPhoneSurfaceLayout> lastLayout_;
  bool appeared_ = false;

  QWidget* container_ = nullptr;
  QWidget* border_ = nullptr;
  EasyPhoneSurfaceStack* stack_ = nullptr;
  EasyWindowMoveHandle* handle_ = nullptr;
  QGraphicsView* rotatedView_ = nullptr;
  QGraphicsScene* rotatedScene_ = nullptr;
  QGraphicsProxyWidget* proxy_ = nullptr;
  InteractiveTutorialOverlay* tutorialOverlay_ = nullptr;
  EasyWindowBinder* binder_ = nullptr;
  EasyPhoneSurfaceSizeReader* sizeReader_ = nullptr;
  EasyConnectionTutorialHostWindowReader* hostWindowReader_ = nullptr;

  QPointer<EasyVideoFrameLayerView> picture_;
  bool pictureAppearing_ = false;
  bool pictureLightBacking_ = false;
  std::optional<QSize> pictureFrameSize_;
  std::unique_ptr<EasyPhoneScreenSize> phoneScreen_;
  std::unique_ptr<EasyWindowSizingController> sizing_;

  void buildPanels();
  QWidget* makeWaitingView(QWidget* parent);

  // The overlays over the picture (EasyModeViewOverlays.cpp).
  void installOverlays();
  void refreshOverlays();
  EasyPhoneSurfaceOverlays::Sources overlaySources();
  EasyPhoneSurfaceOverlays::Sources overlaySources_;
  std::unique_ptr<EasyAirPlayPINPanelController> pinPanel_;
  std::unique_ptr<EasyConnectionTutorialPanelController> tutorialPanel_;
  std::unique_ptr<VelmoraSetupTutorialWindowController> setupTutorial_;
  std::unique_ptr<EasyPanelOrchestration> panels_;

  // The toolbars (EasyModeViewToolbars.cpp).
  void buildToolbars();
  void refreshToolbars();
  std::shared_ptr<EasyFloatingToolbarPanelController> floatingToolbarPanel_;
  std::shared_ptr<EasyFloatingToolbarPanelController> automationToolbarPanel_;
  std::unique_ptr<EasyToolbarPanelSync> toolbars_;
  QPointer<EasyShortcutHelpPanel> shortcutHelp_;
};

}  // namespace velmora
