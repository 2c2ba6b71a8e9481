#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "Onboarding/TutorialVideoAsset.h"
#include "Views/Tutorial/TutorialVideoContentView.h"

class QAbstractButton;
class QStackedLayout;

namespace velmora {

class DispatchQueue;

class TutorialVideoLargePreviewController;

// The tutorial video element: a dark rounded frame `displayHeight` points
// high across the width it is given, showing a poster until "Play tutorial"
// is pressed and then the muted loop; in its top-right corner, when allowed
// and the file exists, a button that opens the video large.
class TutorialVideoPlayerView : public QWidget {
  Q_OBJECT

 public:
  TutorialVideoPlayerView(TutorialVideoAsset asset, double displayHeight, std::string source,
                          bool showsLargePreviewButton, QWidget* parent = nullptr, DispatchQueue* queue = nullptr);
  ~TutorialVideoPlayerView() override;

  bool isPlaying() const { return isPlaying_; }
  void playInline();
  void openLargePreview();
  QAbstractButton* largePreviewButton() const;
  TutorialVideoContentView* inlineContent() const { return content_; }
  TutorialVideoLargePreviewController& largePreview();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* tutorialPoster();
  void refreshLargePreviewButton();

  TutorialVideoAsset asset_;
  double displayHeight_;
  std::string source_;
  bool showsLargePreviewButton_;
  DispatchQueue* queue_;
  std::unique_ptr<TutorialVideoLargePreviewController> largePreview_;
  bool isPlaying_ = false;
  QWidget* frame_ = nullptr;
  QStackedLayout* stack_ = nullptr;
  QWidget* poster_ = nullptr;
  QPointer<TutorialVideoContentView> content_;
  QAbstractButton* largePreviewButton_ = nullptr;
};

}  // namespace velmora
