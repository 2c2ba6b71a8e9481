#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <optional>
#include <string>

#include "Onboarding/InteractiveTutorialGeometry.h"
#include "Onboarding/InteractiveTutorialModel.h"
#include "Onboarding/InteractiveTutorialSelectorSequence.h"
#include "Views/Tutorial/InteractiveTutorialSystemInstructionView.h"

class QAbstractButton;
class QVBoxLayout;

namespace velmora {

class InteractiveTutorialCoordinator;

// Fills the Bluetooth panel's content: dims all but the button the step
// points at, rings it, points at it and explains it. Its mask is its hit
// rule: the ring open, the whole panel blocked, or nothing taken at all.
class BluetoothPanelSpotlightView final : public QWidget {
  Q_OBJECT
 public:
  explicit BluetoothPanelSpotlightView(QWidget* parent = nullptr);

  void setButtons(QAbstractButton* prepare, QAbstractButton* chooseIPhone);
  void setState(const InteractiveTutorialStep* step, std::optional<std::string> failure);
  // The button's frame grown by 10, in this view's coordinates; none for the Easy targets.
  std::optional<QRectF> targetFrame(InteractiveTutorialTarget target) const;
  tutorial_geometry::PanelHitRule hitRule() const;
  // Re-applies the hit rule after the panel's layout moved the buttons.
  void refreshHitRule();

  // The laid-out pieces in this view's (y-down) coordinates, for drawing and tests.
  struct Layout {
    QRectF ring;
    QRectF arrow;
    QRectF card;
    tutorial_geometry::CardRows rows;
  };
  std::optional<Layout> layoutForDrawing() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QPointer<QAbstractButton> prepareButton_, chooseIPhoneButton_;
  std::optional<InteractiveTutorialStep> activeStep_;
  std::optional<std::string> failureMessage_;
};

// The floating window beside the Bluetooth panel (and its open selector)
// for the steps that happen in the selector or while waiting for the
// restart alert. Created on the first show, then only hidden and reused.
class BluetoothSystemInstructionPanel final {
 public:
  static constexpr const char* windowTitle = "Velmora Onboarding";

  BluetoothSystemInstructionPanel();
  ~BluetoothSystemInstructionPanel();

  void show(const InteractiveTutorialStep& step, const std::optional<std::string>& failureMessage, QWidget* host,
            InteractiveTutorialCoordinator& coordinator, const std::string& reason);
  void hide(const std::string& reason);
  // Beside the union of the host's frame and its open selector's, when shown.
  void reposition();

  QWidget* window() const { return panel_; }
  InteractiveTutorialSystemInstructionView* content() const { return content_; }
  InteractiveTutorialSelectorSequenceState& selectorSequenceState() { return selectorSequenceState_; }

  static QSizeF resolvedContentSize(const InteractiveTutorialStep& step, const QWidget* host);
  // The host window's frame joined with those of its open device selectors.
  static QRectF hostFrame(const QWidget* host);

 private:
  QPointer<QWidget> panel_;
  QPointer<QWidget> host_;
  QPointer<InteractiveTutorialSystemInstructionView> content_;
  QVBoxLayout* layout_ = nullptr;
  InteractiveTutorialSelectorSequenceState selectorSequenceState_;
};

// The tutorial over the Bluetooth panel: attached on every show of the
// panel, it follows the coordinator from then on.
class InteractiveTutorialBluetoothPanelOverlayController final : public QObject {
  Q_OBJECT
 public:
  explicit InteractiveTutorialBluetoothPanelOverlayController(InteractiveTutorialCoordinator& coordinator);
  ~InteractiveTutorialBluetoothPanelOverlayController() override;

  void attach(QWidget* window, QAbstractButton* prepareButton, QAbstractButton* chooseIPhoneButton,
              const std::string& source);
  void refresh(const std::string& reason);

  BluetoothPanelSpotlightView* spotlightView() const { return overlayView_; }
  BluetoothSystemInstructionPanel& instructionPanel() { return instructionPanel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  InteractiveTutorialCoordinator& coordinator_;
  QPointer<QWidget> window_;
  QPointer<BluetoothPanelSpotlightView> overlayView_;
  BluetoothSystemInstructionPanel instructionPanel_;
};

}  // namespace velmora
