#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "Views/Easy/EasyPanelPorts.h"

#include <QWindow>

namespace velmora {

// The PIN, large, on a translucent card of a fixed 360 x 230.
class EasyAirPlayPINPanel : public QWidget {
  Q_OBJECT
 public:
  EasyAirPlayPINPanel(QString pin, bool lightScheme, QWidget* parent = nullptr);
  ~EasyAirPlayPINPanel() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QString pin_;
  bool light_;
  bool appeared_ = false;
};

class EasyPINPanelAboveOtherWindows;

// Owns the floating PIN panel: created on the first show, centred on the
// Easy window (whole frame), kept above other windows without taking focus.
// It stays until video arrives, an explicit hide or the user's close.
class EasyAirPlayPINPanelController : public QObject, public EasyAirPlayPINPanelPort {
  Q_OBJECT
 public:
  explicit EasyAirPlayPINPanelController(QObject* parent = nullptr);
  ~EasyAirPlayPINPanelController() override;

  void show(const std::string& pin, const std::string& source, bool lightScheme) override;
  void hide(const std::string& reason) override;
  void keepVisibleUntilVideoConnection(const std::string& reason) override;
  void attachHostWindow(QWindow* window, const std::string& reason) override;
  void positionVisiblePanel(const std::string& reason);

  QWidget* panel() const { return panel_; }
  QWindow* hostWindow() const { return hostWindow_; }
  std::optional<long> currentPINDigitCount() const { return digits_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* makePanel();
  void position(const std::string& reason);
  void installHostNativeChromeDebugOverlays(const std::string& reason);
  void closedByUser();

  QPointer<QWidget> panel_;
  QPointer<QWindow> hostWindow_;
  std::optional<long> digits_;
  QSize lastFrameSize_;
  EasyPINPanelAboveOtherWindows* aboveOthers_;  // keeps the panel over Velmora's other windows while it shows
};

}  // namespace velmora
