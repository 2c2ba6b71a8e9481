#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <optional>
#include <string>

#include "Views/Easy/EasyPanelPorts.h"

class QVBoxLayout;
#include <QWindow>

namespace velmora {

// The tutorial panel's content for one stage: the AirPlay header and
// stages with their footer, or the scrolling mouse-setup guide.
class EasyConnectionTutorialPanel : public QWidget {
  Q_OBJECT
 public:
  using Action = std::function<void()>;
  // The two published shortcuts that turn the phone's mouse mode on and off.
  static const QUrl& mouseOnShortcutURL();
  static const QUrl& mouseOffShortcutURL();
  // The links the mouse-setup guide offers; without both it shows no shortcuts.
  struct MouseShortcuts {
    QUrl on, off;
  };
  // min(max(height - 205, 240), preferred height); 0 without an asset.
  static double videoDisplayHeight(const std::optional<TutorialVideoAsset>& asset, double panelHeight);
  // "easy-connection-shortcut-" and the title, lower case, blanks as "-".
  static QString shortcutIdentifier(const QString& title);

  EasyConnectionTutorialPanel(EasyConnectionTutorialStage stage, std::optional<TutorialVideoAsset> videoAsset,
                              QSizeF size, bool lightScheme, Action cannotFind, Action back, Action hide,
                              QWidget* parent = nullptr,
                              MouseShortcuts shortcuts = {mouseOnShortcutURL(), mouseOffShortcutURL()});
  ~EasyConnectionTutorialPanel() override;

  // Without a video, an AirPlay stage is as tall as what it says, and never
  // below the given height; the mouse-setup guide is never narrower than
  // its rows that cannot wrap. The size it has.
  QSizeF fitToContent(double minimumHeight);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildAirPlayStage(QVBoxLayout* column);
  QWidget* buildMouseSetup();
  QWidget* footer();

  EasyConnectionTutorialStage stage_;
  std::optional<TutorialVideoAsset> videoAsset_;
  QSizeF size_;
  bool light_;
  Action cannotFind_, back_, hide_;
  MouseShortcuts shortcuts_;
  bool appeared_ = false;
};

// Owns the floating tutorial panel beside the Easy window: sized from the
// window at the phone's proportion, to its right (or left), following its
// moves and resizes, hidden when it closes.
class EasyConnectionTutorialPanelController : public QObject, public EasyConnectionTutorialPanelPort {
  Q_OBJECT
 public:
  explicit EasyConnectionTutorialPanelController(QObject* parent = nullptr);
  ~EasyConnectionTutorialPanelController() override;

  void show(EasyConnectionTutorialStage stage, const std::optional<TutorialVideoAsset>& videoAsset,
            const std::string& source, bool lightScheme, Actions actions) override;
  void hide(const std::string& reason) override;
  void attachHostWindow(QWindow* window, const std::string& reason) override;
  void positionVisiblePanel(const std::string& reason);
  QSizeF resolvedContentSize(const QWindow* host) const;

  QWidget* panel() const { return panel_; }
  QWindow* hostWindow() const { return hostWindow_; }
  std::optional<EasyConnectionTutorialStage> currentStage() const { return currentStage_; }
  bool observingHost() const { return observing_ != nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* makePanel();
  void installHostWindowObservers(QWindow* window, const std::string& reason);
  void removeHostWindowObservers(const std::string& reason);
  void position(const std::string& reason);
  void closedByUser();

  QPointer<QWidget> panel_;
  QPointer<QWindow> hostWindow_;
  QPointer<QWindow> observing_;
  Action closeAction_;
  std::optional<EasyConnectionTutorialStage> currentStage_;
  QSize lastFrameSize_;
};

}  // namespace velmora
