#pragma once

#include <QWidget>

namespace velmora {

// The last slide's media: a large symbol and caption saying whether every
// readiness item is ticked.
class VelmoraSetupTutorialVerificationHero : public QWidget {
 public:
  explicit VelmoraSetupTutorialVerificationHero(bool isReady, QWidget* parent = nullptr);
  void setReady(bool isReady);
  bool isReady() const { return isReady_; }
  // "checkmark.circle.fill" when ready, else "checklist".
  const char* symbol() const;
  QString caption() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool isReady_;
};

}  // namespace velmora
