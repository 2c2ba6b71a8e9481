#pragma once

#include <QWidget>

namespace velmora {

class InteractiveTutorialCoordinator;

// Laid over the whole Easy content: the dimming and spotlight of the
// tutorial's current step. Without an active step it draws nothing, and
// it never takes a click.
class InteractiveTutorialOverlay : public QWidget {
  Q_OBJECT

 public:
  InteractiveTutorialOverlay(InteractiveTutorialCoordinator& coordinator, bool pulse, QWidget* parent = nullptr);
  bool pulse() const { return pulse_; }
  bool drawsSomething() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  InteractiveTutorialCoordinator& coordinator_;
  bool pulse_;
};

}  // namespace velmora
