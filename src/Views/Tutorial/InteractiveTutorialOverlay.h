#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "Onboarding/InteractiveTutorialModel.h"

class QFrame;
class QVariantAnimation;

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

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void refresh();
  void syncLayers();
  void runArrowWhileSeen();
  void rebuildCard();

  InteractiveTutorialCoordinator& coordinator_;
  bool pulse_;
  Layout layout_ = Layout::none;
  std::optional<QRectF> hole_;
  std::optional<QRectF> targetFrame_;
  QPointer<QWidget> shield_;
  QPointer<QFrame> card_;
  QVariantAnimation* arrowAnimation_ = nullptr;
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
