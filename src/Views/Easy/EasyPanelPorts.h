#pragma once

#include <functional>
#include <optional>
#include <string>

#include "App/Easy/EasyConnectionTutorialStage.h"
#include "Onboarding/TutorialVideoAsset.h"

class QWindow;

namespace velmora {

// What the Easy page asks of its AirPlay PIN panel.
class EasyAirPlayPINPanelPort {
 public:
  virtual ~EasyAirPlayPINPanelPort() = default;
  virtual void show(const std::string& pin, const std::string& source, bool lightScheme) = 0;
  virtual void hide(const std::string& reason) = 0;
  virtual void keepVisibleUntilVideoConnection(const std::string& reason) = 0;
  virtual void attachHostWindow(QWindow* window, const std::string& reason) = 0;
};

// What the Easy page asks of its connection tutorial panel.
class EasyConnectionTutorialPanelPort {
 public:
  using Action = std::function<void()>;
  struct Actions {
    Action cannotFind;
    Action back;
    Action hide;
    Action close;  // run after the user closed the panel
  };
  virtual ~EasyConnectionTutorialPanelPort() = default;
  virtual void show(EasyConnectionTutorialStage stage, const std::optional<TutorialVideoAsset>& videoAsset,
                    const std::string& source, bool lightScheme, Actions actions) = 0;
  virtual void hide(const std::string& reason) = 0;
  virtual void attachHostWindow(QWindow* window, const std::string& reason) = 0;
};

}  // namespace velmora
