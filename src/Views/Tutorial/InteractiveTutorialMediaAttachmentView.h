#pragma once

#include <QWidget>

#include "Onboarding/InteractiveTutorialMedia.h"

namespace velmora {

class DispatchQueue;

// A tutorial media item at the size its container gives it: the image (still
// or animated), the muted looping video without controls, or the missing
// placeholder when the file is not among the resources.
class InteractiveTutorialMediaAttachmentView : public QWidget {
  Q_OBJECT

 public:
  explicit InteractiveTutorialMediaAttachmentView(InteractiveTutorialMedia media, QWidget* parent = nullptr,
                                                  DispatchQueue* queue = nullptr);
  QWidget* content() const { return content_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  InteractiveTutorialMedia media_;
  QWidget* content_ = nullptr;
  bool missing_ = false;
};

}  // namespace velmora
