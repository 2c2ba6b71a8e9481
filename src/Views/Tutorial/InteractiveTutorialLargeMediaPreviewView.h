#pragma once

#include <QWidget>
#include <string>

#include "Onboarding/InteractiveTutorialMedia.h"

namespace velmora {

// The image large preview's content: the image (animating when animated) on
// black, or a placeholder for a video or a missing file.
class InteractiveTutorialLargeMediaPreviewView : public QWidget {
  Q_OBJECT

 public:
  InteractiveTutorialLargeMediaPreviewView(InteractiveTutorialMedia media, std::string title,
                                           QWidget* parent = nullptr);
  QWidget* content() const { return content_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  InteractiveTutorialMedia media_;
  std::string title_;
  QWidget* content_ = nullptr;
};

}  // namespace velmora
