#pragma once

#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/AppSettings.h"
#include "Shared/VelmoraLaunchMode.h"
#include "Views/Easy/EasyPhoneSurfaceLayout.h"

class QGraphicsProxyWidget;
class QGraphicsScene;
class QGraphicsView;
class QWindow;

namespace velmora {

class AppState;
class BluetoothHIDPanelController;
class EasyConnectionTutorialHostWindowReader;
class EasyPhoneSurfaceSizeReader;
class EasyPhoneSurfaceStack;
class EasyWindowBinder;
class EasyWindowMoveHandle;
class InteractiveTutorialCoordinator;
class InteractiveTutorialOverlay;
class UserDefaults;

// The Easy mode page: the window is the phone surface alone, fitted at the
// phone's aspect ratio to the top-leading corner, turned for the display
// rotation, clipped to the phone's outline and bound as the HID input
// surface. It returns its window home through `setSelectedMode`.
class EasyModeView : public QWidget {
  Q_OBJECT

 public:
  struct Environment {
    BluetoothHIDPanelController* bluetoothHIDPanel = nullptr;  // none: nothing is bound
    InteractiveTutorialCoordinator* tutorial = nullptr;        // shared() when none
    UserDefaults* defaults = nullptr;                          // the standard defaults when none
  };

  EasyModeView(AppState& appState, std::function<void(VelmoraLaunchMode)> setSelectedMode, QWidget* parent = nullptr);
  EasyModeView(AppState& appState, std::function<void(VelmoraLaunchMode)> setSelectedMode, Environment environment,
               QWidget* parent = nullptr);
  ~EasyModeView() override;

  void returnToDashboard() const { if (setSelectedMode_) setSelectedMode_(VelmoraLaunchMode::home); }

  // Light only for a stored "light".
  bool prefersLightScheme() const;
  int phoneDisplayRotationDegrees() const { return phoneDisplayRotationDegrees_; }
  void setPhoneDisplayRotationDegrees(int degrees);
  QSizeF phoneScreenSize() const { return phoneScreenSize_; }
  void setPhoneScreenSize(QSizeF size);
  // 390 x 844 while unknown; sides exchanged for 90 and 270.
  QSizeF displayedPhoneScreenSize() const;
  QSizeF phoneSurfaceSize() const { return phoneSurfaceSize_; }
  QSizeF phoneSurfaceAvailableSize() const { return phoneSurfaceAvailableSize_; }
  EasyPhoneSurfaceLayout currentLayout() const;

  // The surface container (outline, border, handle) and the layer stack.
  QWidget* phoneSurfaceContainer() const { return container_; }
  EasyPhoneSurfaceStack* phoneSurface() const { return stack_; }
  EasyWindowMoveHandle* easyWindowMoveHandle() const { return handle_; }
  // Shows the stack turned while the rotation is not 0.
  QGraphicsView* rotatedView() const { return rotatedView_; }
  InteractiveTutorialOverlay* tutorialOverlay() const { return tutorialOverlay_; }

  void updatePhoneSurfaceSize(QSizeF measured, QSizeF availableSize, const EasyPhoneSurfaceLayout& layout);
  void logPhoneSurfaceLayout(const std::string& reason, QSizeF availableSize, const EasyPhoneSurfaceLayout& layout) const;

 signals:
  // The host window reader's reports, after the page's own steps.
  void hostWindowReported(QWindow* window, const QString& reason);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void relayout();
  void applyRotation();
  void refreshStack();
  void refreshBinder();
  void bindInputSurface(QWindow* window, QRectF frameInWindow, int rotation);
  void handleHostWindow(QWindow* window, const std::string& reason);

  AppState& appState_;
  std::function<void(VelmoraLaunchMode)> setSelectedMode_;
  Environment environment_;
  AppSettings settings_;

  QSizeF phoneScreenSize_{390, 844};
  int phoneDisplayRotationDegrees_ = 0;
  QSizeF phoneSurfaceSize_{0, 0};
  QSizeF phoneSurfaceAvailableSize_{0, 0};
  double controlBarHeight_ = 0;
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
};

}  // namespace velmora
