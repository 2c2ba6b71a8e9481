#pragma once

#include <QColor>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "App/Easy/EasyVideoSourceCardState.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Shared/VelmoraVideoSourceKind.h"
#include "Views/Easy/EasyPlainButton.h"

class QLabel;
class QVBoxLayout;

class QScrollArea;

namespace velmora {

class EasyVideoSourceCard;
class VelmoraMirrorLogo;

// A small rounded box: symbol, caption title, value.
class EasyStatusPill : public QWidget {
  Q_OBJECT
 public:
  // "Waiting for broadcast" reads "Waiting"; the label keeps the value.
  static QString shownValue(const QString& value);
  EasyStatusPill(QString title, QString value, std::string_view systemImage, bool lightScheme,
                 QWidget* parent = nullptr);
  void setValue(const QString& value);
  QString value() const { return value_; }
  QLabel* valueLabel() const { return valueLabel_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_, value_;
  bool light_;
  QLabel* valueLabel_ = nullptr;
};

// A full-width 50-high button: tinted symbol, title, trailing chevron.
class EasyLinearActionButton : public EasyPlainButton {
  Q_OBJECT
 public:
  static constexpr int height = 50;
  EasyLinearActionButton(QString title, std::string_view systemImage, QString accessibilityLabel, QColor accentColor,
                         QString debugName, bool lightScheme, std::function<void()> action, QWidget* parent = nullptr);
  void setTitle(const QString& title, const QString& accessibilityLabel);
  QString title() const { return title_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString title_, debugName_;
  QLabel* titleLabel_ = nullptr;
  bool appeared_ = false;
};

// Product mark, name and hint, Return to Home, and the Video and Status pills.
class EasyWaitingHeader : public QWidget {
  Q_OBJECT
 public:
  EasyWaitingHeader(bool lightScheme, std::function<void()> returnHome, QWidget* parent = nullptr);
  void update(QPointF mouseLocation, QSizeF parentSize, const QString& activeSourceName, const QString& statusText);
  EasyStatusPill* videoPill() const { return videoPill_; }
  EasyStatusPill* statusPill() const { return statusPill_; }
  EasyPlainButton* returnHomeButton() const { return home_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool light_;
  VelmoraMirrorLogo* logo_ = nullptr;
  EasyPlainButton* home_ = nullptr;
  EasyStatusPill* videoPill_ = nullptr;
  EasyStatusPill* statusPill_ = nullptr;
};

// What the phone surface shows while the active source has no frame: the
// header, the two source cards and the Input section, in a column at most
// 420 wide at the top of the surface.
class EasyWaitingView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int maximumWidth = 420;

  struct Inputs {
    QPointF mouseLocation{0, 0};
    QSizeF viewSize{0, 0};
    VelmoraVideoSourceKind activeSource = VelmoraVideoSourceKind::none;
    std::string statusText;
    EasyVideoSourceCardState airPlayCard;
    EasyVideoSourceCardState usbNativeCard;
    std::string cardsLogSummary;
    // Said above the cards, empty for none.
    std::string notice;
    bool keyboardConnected = false;
    bool lightScheme = false;
    bool operator==(const Inputs&) const = default;
  };
  struct Actions {
    std::function<void(const std::string& source)> returnToDashboard;
    std::function<void(EasyVideoSourceCardKind)> videoSourceCardAction;
    std::function<void(const std::string& source)> refreshAirPlayAdvertisement;
    std::function<void(const std::string& source)> requestBluetoothSetup;
    std::function<void(const std::string& source)> presentMouseSetupTutorial;
    // The targets' frames in the Easy content, on every change.
    std::function<void(const InteractiveTutorialTargetFrames&)> tutorialTargetFramesChanged;
  };

  // The Video pill's name of an active source.
  static QString activeSourceName(VelmoraVideoSourceKind source);
  // Trimmed to a band of the visual height centred on the frame's middle.
  static QRectF interactiveTutorialFrame(const QRectF& frame, InteractiveTutorialTarget target,
                                         std::optional<double> visualHeight);

  EasyWaitingView(Inputs inputs, Actions actions, InteractiveTutorialCoordinator& tutorial,
                  QWidget* frameSpace = nullptr, QWidget* parent = nullptr);

  void setInputs(const Inputs& inputs);
  const Inputs& inputs() const { return inputs_; }
  EasyWaitingHeader* header() const { return header_; }
  std::vector<EasyVideoSourceCard*> cards() const;
  EasyLinearActionButton* mouseButton() const { return mouseButton_; }
  EasyLinearActionButton* keyboardButton() const { return keyboardButton_; }
  QLabel* noticeLabel() const { return notice_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void rebuildStrip();
  void revealTutorialTarget();
  void placeColumn();
  void reportTargets();
  void showNotice();
  QString keyboardTitle() const;

  Inputs inputs_;
  Actions actions_;
  InteractiveTutorialCoordinator& tutorial_;
  QPointer<QWidget> frameSpace_;
  QScrollArea* scroll_ = nullptr;
  QWidget* column_ = nullptr;
  EasyWaitingHeader* header_ = nullptr;
  QWidget* strip_ = nullptr;
  QVBoxLayout* stripLayout_ = nullptr;
  QLabel* inputCaption_ = nullptr;
  QLabel* notice_ = nullptr;
  EasyLinearActionButton* mouseButton_ = nullptr;
  EasyLinearActionButton* keyboardButton_ = nullptr;
  QPointer<QWidget> airPlayCard_;
  InteractiveTutorialTargetFrames lastFrames_;
};

}  // namespace velmora
