#pragma once

#include <QWidget>

#include "Onboarding/VelmoraSetupTutorialSlide.h"

namespace velmora {

// The header's step indicator: a green dot and "TUT n/4".
class VelmoraSetupTutorialDebugBadge : public QWidget {
 public:
  explicit VelmoraSetupTutorialDebugBadge(VelmoraSetupTutorialSlide slide, QWidget* parent = nullptr);
  void setSlide(VelmoraSetupTutorialSlide slide);
  QString text() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QFont textFont() const;

  VelmoraSetupTutorialSlide slide_;
};

}  // namespace velmora
