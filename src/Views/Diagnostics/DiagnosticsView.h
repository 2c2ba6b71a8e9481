#pragma once

#include <QWidget>
#include <functional>

namespace velmora {

class AppState;

// The content of the diagnostics window; `onClose` closes that window.
class DiagnosticsView : public QWidget {
  Q_OBJECT

 public:
  DiagnosticsView(AppState& appState, std::function<void()> onClose, QWidget* parent = nullptr);

 private:
  AppState& appState_;
  std::function<void()> onClose_;
};

}  // namespace velmora
