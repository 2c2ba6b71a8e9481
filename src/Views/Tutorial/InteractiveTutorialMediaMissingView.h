#pragma once

#include <QWidget>

#include "Onboarding/InteractiveTutorialMedia.h"

namespace velmora {

// "Tutorial media missing" with the media's description, on a faint backdrop.
class InteractiveTutorialMediaMissingView : public QWidget {
  Q_OBJECT

 public:
  explicit InteractiveTutorialMediaMissingView(const InteractiveTutorialMedia& media, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmora
