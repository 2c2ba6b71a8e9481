#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

class QFileSystemWatcher;
class QMovie;

namespace velmora {

// An image scaled up or down to fit, keeping its proportions; an animated
// image runs when `animates` is on. The file is read again each time the
// view is shown and whenever it changes; an unreadable file shows nothing.
class InteractiveTutorialImageAttachmentView : public QWidget {
  Q_OBJECT

 public:
  InteractiveTutorialImageAttachmentView(QString url, bool animates, QWidget* parent = nullptr);
  ~InteractiveTutorialImageAttachmentView() override;

  // The picture now shown (null when the file could not be read).
  QImage currentImage() const;
  bool isAnimating() const;
  void reload();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString url_;
  bool animates_;
  QImage still_;
  QMovie* movie_ = nullptr;
  QFileSystemWatcher* watcher_ = nullptr;
};

}  // namespace velmora
