#pragma once

#include <QWidget>

#include "Onboarding/TutorialVideoAsset.h"

namespace velmora {

class DispatchQueue;
class TutorialVideoContentView;

// The large preview's content: the video on black with floating controls
// and a full-screen button, playing at once.
class TutorialVideoLargePreviewView : public QWidget {
  Q_OBJECT

 public:
  explicit TutorialVideoLargePreviewView(TutorialVideoAsset asset, QWidget* parent = nullptr,
                                         DispatchQueue* queue = nullptr);
  TutorialVideoContentView* content() const { return content_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  TutorialVideoAsset asset_;
  TutorialVideoContentView* content_ = nullptr;
};

}  // namespace velmora
