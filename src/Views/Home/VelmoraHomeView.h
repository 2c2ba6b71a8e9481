#pragma once

#include <QWidget>
#include <functional>

namespace velmora {

class AppState;

// The home page.
class VelmoraHomeView : public QWidget {
  Q_OBJECT

 public:
  VelmoraHomeView(AppState& appState, std::function<void()> startMirroring, std::function<void()> openSettings,
                  QWidget* parent = nullptr);

  void startMirroring() const { if (startMirroring_) startMirroring_(); }
  void openSettings() const { if (openSettings_) openSettings_(); }

 private:
  AppState& appState_;
  std::function<void()> startMirroring_;
  std::function<void()> openSettings_;
};

}  // namespace velmora
