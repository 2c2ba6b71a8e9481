#pragma once

#include <QWidget>
#include <functional>

namespace velmora {

class SoftwareUpdater;

// The settings page inside a main window, below a header with a "Home" button.
class VelmoraEmbeddedSettingsView : public QWidget {
  Q_OBJECT

 public:
  VelmoraEmbeddedSettingsView(SoftwareUpdater* updater, std::function<void()> returnHome, QWidget* parent = nullptr);

 private:
  SoftwareUpdater* updater_;
  std::function<void()> returnHome_;
};

}  // namespace velmora
