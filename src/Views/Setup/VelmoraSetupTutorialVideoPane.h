#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "Onboarding/VelmoraVideoLink.h"

namespace velmora {

class VelmoraInternalVideoPlayerView;

// A slide's video area: the internal player for a link with an address,
// otherwise a still of the slide's steps under the given title.
class VelmoraSetupTutorialVideoPane : public QWidget {
 public:
  VelmoraSetupTutorialVideoPane(VelmoraVideoLink link, std::string stillTitle, std::vector<std::string> stillSteps,
                                QWidget* parent = nullptr);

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
