#pragma once

#include <QWidget>

namespace velmora {

class SoftwareUpdater;

// The settings page.
class SettingsView : public QWidget {
  Q_OBJECT

 public:
  SettingsView(SoftwareUpdater* updater, bool isEmbedded, QWidget* parent = nullptr);
  bool isEmbedded() const { return isEmbedded_; }

 private:
  SoftwareUpdater* updater_;
  bool isEmbedded_;
};

}  // namespace velmora
