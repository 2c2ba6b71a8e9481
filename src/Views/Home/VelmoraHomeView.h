#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "App/AppSettings.h"

class QBoxLayout;
class QLabel;
class QScrollArea;

namespace velmora {

class AppState;
class SystemServicesStatus;

// The home page: below 860 points a single scrolling column under a compact
// header card, from 860 points a fixed sidebar beside a scrolling overview.
// It offers the two connection rows (both call `startMirroring`), the quick
// settings grid and the way to the settings page. It starts nothing.
class VelmoraHomeView : public QWidget {
  Q_OBJECT

 public:
  VelmoraHomeView(AppState& appState, std::function<void()> startMirroring, std::function<void()> openSettings,
                  QWidget* parent = nullptr);
  ~VelmoraHomeView() override;

  void startMirroring() const {
    if (startMirroring_) startMirroring_();
  }
  void openSettings() const {
    if (openSettings_) openSettings_();
  }
  void openSettingsFromHome(const std::string& source);
  // The theme control's binding over "appAppearanceMode": anything but
  // "dark" or "light" reads as "dark"; a write stores and applies it.
  std::string appearanceMode() const;
  void setAppearanceMode(const std::string& mode);
  bool isCompactLayout() const { return compact_; }
  AppSettings& settings() { return settings_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void updateLayout(bool force = false);
  QWidget* buildRegular();
  QWidget* buildCompact();
  QWidget* sidebar();
  QWidget* homeOverview();
  QWidget* compactHeader();
  QWidget* connectionRows();
  QWidget* configurationGrid();
  void refreshControls();
  void bindServiceStatus(QLabel* title, QWidget* parent, QBoxLayout* column);
  // Whether a phone's picture is shown, in this window or another.
  bool phoneIsMirroring() const;
  void watchActiveSource();

  AppState& appState_;
  std::function<void()> startMirroring_;
  std::function<void()> openSettings_;
  AppSettings settings_;
  std::string lastAppearanceMode_;
  bool compact_ = false;
  bool built_ = false;
  bool appeared_ = false;
  QPointer<QWidget> content_;
  std::vector<std::function<void()>> refreshers_;
  std::unique_ptr<SystemServicesStatus> services_;
  QMetaObject::Connection activeSourceChanges_;
};

}  // namespace velmora
