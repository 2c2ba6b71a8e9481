#pragma once

#include <QWidget>
#include <functional>

#include "Shared/VelmoraLaunchMode.h"

namespace velmora {

class AppState;

// The Easy mode page; it returns its window home through `setSelectedMode`.
class EasyModeView : public QWidget {
  Q_OBJECT

 public:
  EasyModeView(AppState& appState, std::function<void(VelmoraLaunchMode)> setSelectedMode, QWidget* parent = nullptr);

  void returnToDashboard() const { if (setSelectedMode_) setSelectedMode_(VelmoraLaunchMode::home); }

 private:
  AppState& appState_;
  std::function<void(VelmoraLaunchMode)> setSelectedMode_;
};

}  // namespace velmora
