#pragma once

#include <QPointer>
#include <QWidget>

#include "Onboarding/TutorialVideoAsset.h"
#include "Views/Tutorial/TutorialLoopingVideoPlayer.h"

namespace velmora {

class DispatchQueue;

// The asset's looping video when its file is among the resources, else the
// "Tutorial video missing" placeholder. The file is looked up again each
// time the view is shown.
class TutorialVideoContentView : public QWidget {
  Q_OBJECT

 public:
  TutorialVideoContentView(TutorialVideoAsset asset, TutorialVideoControlsStyle controlsStyle,
                           bool showsFullScreenToggleButton, QWidget* parent = nullptr, DispatchQueue* queue = nullptr);

  const TutorialVideoAsset& asset() const { return asset_; }
  TutorialLoopingVideoPlayer* player() const { return player_; }
  QWidget* placeholder() const { return placeholder_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void render();

  TutorialVideoAsset asset_;
  TutorialVideoControlsStyle controlsStyle_;
  bool showsFullScreenToggleButton_;
  DispatchQueue* queue_;
  QPointer<TutorialLoopingVideoPlayer> player_;
  QPointer<QWidget> placeholder_;
};

}  // namespace velmora
