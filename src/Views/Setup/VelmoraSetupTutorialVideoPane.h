#pragma once

#include <QWidget>
#include <string>

#include "Onboarding/VelmoraVideoLink.h"

namespace velmora {

class VelmoraInternalVideoPlayerView;

// A slide's video area: the internal player for a link with an address,
// otherwise a placeholder with the given title.
class VelmoraSetupTutorialVideoPane : public QWidget {
 public:
  VelmoraSetupTutorialVideoPane(VelmoraVideoLink link, std::string placeholderTitle, QWidget* parent = nullptr);

  // No value while the placeholder is shown.
  VelmoraInternalVideoPlayerView* player() const { return player_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  VelmoraVideoLink link_;
  VelmoraInternalVideoPlayerView* player_ = nullptr;
};

}  // namespace velmora
