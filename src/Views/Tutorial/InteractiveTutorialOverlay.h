#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "Onboarding/InteractiveTutorialModel.h"

class QFrame;
class QVariantAnimation;
class QPushButton;

namespace velmora {

class InteractiveTutorialCoordinator;

// Laid over the whole Easy content: the dimming and spotlight of the
// tutorial's current step. This layer only paints and never takes a click;
// a sibling shield under it swallows clicks outside the spotlight's hole,
// and the step card (with real buttons on a message) sits above it.
class InteractiveTutorialOverlay : public QWidget {
  Q_OBJECT

 public:
  enum class Layout { none, message, spotlight, waiting, external };

  InteractiveTutorialOverlay(InteractiveTutorialCoordinator& coordinator, bool pulse, QWidget* parent = nullptr);
  ~InteractiveTutorialOverlay() override;
  bool pulse() const { return pulse_; }
  bool drawsSomething() const;
  Layout layout() const { return layout_; }
  std::optional<QRectF> hole() const { return hole_; }
  QWidget* shield() const { return shield_; }
  // The change from one step to the next eases in and out over this long.
  static constexpr int stepChangeMilliseconds = 180;
  bool stepChangeRunning() const;
  // 0 when a change of step begins, 1 once it is done.
  double stepChangeProgress() const { return stepProgress_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void refresh();
  void syncLayers();
  void runArrowWhileSeen();
  void rebuildCard();
  void buildWaitingSkip(const InteractiveTutorialStep& step);
  QPushButton* makePrimaryButton(const InteractiveTutorialStep& step);
  void beginStepChange();
  int dimAlpha(Layout layout) const;
  std::optional<QRectF> shownHole() const;

  InteractiveTutorialCoordinator& coordinator_;
  bool pulse_;
  Layout layout_ = Layout::none;
  std::optional<QRectF> hole_;
  std::optional<QRectF> targetFrame_;
  QPointer<QWidget> shield_;
  QPointer<QFrame> card_;
  QVariantAnimation* arrowAnimation_ = nullptr;
  QVariantAnimation* stepAnimation_ = nullptr;
  double stepProgress_ = 1;
  // Where the change of step starts from: the dim's alpha and the hole as drawn then.
  int fromDimAlpha_ = 0;
  std::optional<QRectF> fromHole_;
  std::optional<std::optional<InteractiveTutorialStepID>> shownStep_;
  double arrowOffset_ = -2;
  bool syncing_ = false;
  struct CardKey {
    std::optional<InteractiveTutorialStepID> step;
    Layout layout = Layout::none;
    std::optional<std::string> failure;
    std::optional<QRectF> hole;
    QSize size;
    QPoint origin;
    bool operator==(const CardKey&) const = default;
  };
  CardKey cardKey_;
};

}  // namespace velmora
