#pragma once

#include <QWidget>
#include <functional>
#include <optional>

namespace velmora {

// Placed inside a settings page that has a window of its own: from inside
// that window it applies the settings chrome (a minimum of 390 x 520, a
// check that the window can be resized), once fits and centres the window
// on its screen, and reports how far the window's title area reaches into
// the content. It draws nothing and watches the window it lives in.
//
// On Linux the window manager draws the title bar outside the window, so
// the title stays visible, Qt restores no window state and the content
// starts below the title bar: the reported inset is 0.
class SettingsWindowConfigurator : public QWidget {
  Q_OBJECT

 public:
  static constexpr int minimumWidth = 390, minimumHeight = 520, screenMargin = 12;

  using InsetChange = std::function<void(double inset, const QString& reason)>;
  explicit SettingsWindowConfigurator(QWidget* parent);

  void setOnChromeTopInsetChange(InsetChange change) { onChromeTopInsetChange_ = std::move(change); }
  void configureWindow(const QString& reason);

  bool didConfigure() const { return didConfigure_; }
  bool didNormalizePlacement() const { return didNormalizePlacement_; }
  std::optional<double> lastReportedTopInset() const { return lastReportedTopInset_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchWindow();
  void normalizeInitialPlacementIfNeeded(QWidget* window, const QString& reason);
  double standardWindowButtonTopInset(QWidget* window, const QString& reason);

  QWidget* watched_ = nullptr;
  bool didConfigure_ = false;
  bool didNormalizePlacement_ = false;
  std::optional<double> lastReportedTopInset_;
  InsetChange onChromeTopInsetChange_;
};

}  // namespace velmora
