/*
 * Shows one image file, either as a running QMovie or as a single decoded still. reload() is the
 * one place that picks between them, and it runs on construction, on a file change and on a show.
 * Afterwards at most one source is in use: movie_ when it is set, otherwise still_, and painting
 * asks currentImage() for whichever applies.
 */
#include "Views/Tutorial/InteractiveTutorialImageAttachmentView.h"

#include <QFileSystemWatcher>
#include <QImageReader>
#include <QMovie>
#include <QPainter>
#include <QShowEvent>

namespace velmora {

InteractiveTutorialImageAttachmentView::InteractiveTutorialImageAttachmentView(QString url, bool animates,
                                                                               QWidget* parent)
    : QWidget(parent), url_(std::move(url)), animates_(animates) {
  watcher_ = new QFileSystemWatcher(this);
  connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] { reload(); });
  reload();
}

InteractiveTutorialImageAttachmentView::~InteractiveTutorialImageAttachmentView() = default;

void InteractiveTutorialImageAttachmentView::reload() {
  // Deleting the old movie also ends its frameChanged connection, so it can trigger no more
  // repaints.
  delete movie_;
  movie_ = nullptr;
  still_ = {};
  // A file replaced by a rename is a new file for the watcher.
  if (!watcher_->files().contains(url_)) watcher_->addPath(url_);
  if (animates_) {
    movie_ = new QMovie(url_, {}, this);
    movie_->setCacheMode(QMovie::CacheNone);
    // frameCount() is 0 when the format cannot tell its count, so only an exact 1 counts as a
    // still and falls through to QImageReader.
    if (movie_->isValid() && movie_->frameCount() != 1) {
      connect(movie_, &QMovie::frameChanged, this, [this] { update(); });
      movie_->start();
    } else {
      delete movie_;
      movie_ = nullptr;
    }
  }
  if (!movie_) {
    QImageReader reader(url_);
    still_ = reader.read();
  }
  update();
}

QImage InteractiveTutorialImageAttachmentView::currentImage() const { return movie_ ? movie_->currentImage() : still_; }

bool InteractiveTutorialImageAttachmentView::isAnimating() const {
  return movie_ && movie_->state() == QMovie::Running;
}

void InteractiveTutorialImageAttachmentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for instance on restoring a minimised
  // window, and do not read the file again.
  if (!event->spontaneous()) reload();
}

void InteractiveTutorialImageAttachmentView::paintEvent(QPaintEvent*) {
  const QImage image = currentImage();
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return;
  // A 400x200 image in a 300x300 widget becomes 300x150 and is placed at y = 75, leaving equal
  // bands above and below.
  QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image);
}

}  // namespace velmora
