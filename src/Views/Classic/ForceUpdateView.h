#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace velmora {

class SoftwareUpdater;

// The update-required screen that covers the classic window while the
// running build is older than the published minimum: the logo, "Update
// Required", the message and "Update Now", which asks the updater to check.
// It cannot be dismissed, and while it is shown no other control of its
// window takes a click, a key or the wheel. The owner sizes it over the
// window's content.
class ForceUpdateView : public QWidget {
  Q_OBJECT

 public:
  ForceUpdateView(QString message, SoftwareUpdater& updater, QWidget* parent = nullptr);
  ~ForceUpdateView() override;

  void setMessage(const QString& message);
  QString message() const;
  // The updater's answer to the last press, empty before one.
  QString updaterAnswer() const;

 signals:
  void updateNowPressed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<SoftwareUpdater> updater_;
  QLabel* logo_;
  QLabel* message_;
  QLabel* answer_;
  QPushButton* updateNow_;
  bool filtering_ = false;
};

}  // namespace velmora
