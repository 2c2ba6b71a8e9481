/*
 * Sizes, places and shows a floating window whose content widget can be swapped. The size and the
 * screen area come from static functions, so a caller works them out first and hands both to
 * present, which replaces the old content, centres the window and activates it. Closing hides the
 * window and runs a callback, but does not itself delete the panel.
 */
#include "Views/Tutorial/TutorialPreviewPanel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace velmora {

TutorialPreviewPanel::ContentSize TutorialPreviewPanel::contentSize(std::optional<double> aspectRatio,
                                                                    const QRectF& screenFrame) {
  if (screenFrame.isNull() || screenFrame.isEmpty()) return {SizeBranch::noScreen, defaultContentSize};
  const double maxWidth = 0.82 * screenFrame.width(), maxHeight = 0.82 * screenFrame.height();
  // NaN fails the comparison and counts as no ratio.
  if (aspectRatio && *aspectRatio > 0) {
    const double a = *aspectRatio;
    double width, height;
    if (a < 1) {
      // The inner minimum stops the 420 floor from exceeding the screen limit. With limits of 820
      // by 820 and a ratio of 0.25, the height gives 205, the floor lifts it to 420, and the
      // window is wider than the ratio asks.
      width = std::min(maxWidth, std::max(maxHeight * a, std::min(maxWidth, 420.0)));
      height = maxHeight;
    } else {
      width = std::min(maxHeight * a, maxWidth);
      // A ratio of 4 under limits of 820 by 820 gives a height of 205, raised to 320.
      height = std::min(maxHeight, std::max(width / a, std::min(maxHeight, 320.0)));
    }
    return {SizeBranch::aspect, {width, height}, maxWidth, maxHeight};
  }
  return {SizeBranch::noAspect, {maxWidth, maxHeight}, maxWidth, maxHeight};
}

QRectF TutorialPreviewPanel::activeScreenFrame() {
  QScreen* screen = nullptr;
  if (QWidget* active = QApplication::activeWindow(); active && active->windowHandle())
    screen = active->windowHandle()->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? QRectF(screen->availableGeometry()) : QRectF();
}

TutorialPreviewPanel::TutorialPreviewPanel(std::function<void()> willClose)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint),
      willClose_(std::move(willClose)) {
  resize(defaultContentSize.toSize());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

void TutorialPreviewPanel::present(const QString& title, const QSizeF& size, QWidget* content,
                                   const QRectF& screenFrame) {
  setWindowTitle(title);
  resize(int(std::lround(size.width())), int(std::lround(size.height())));
  if (content_) {
    layout()->removeWidget(content_);
    // The panel owns its content, so the old widget ends here; the new content must be a different
    // widget.
    delete content_;
  }
  content_ = content;
  layout()->addWidget(content_);
  if (screenFrame.isEmpty()) {
    // Without a screen the window system places it.
  } else {
    // The whole frame, title bar included, centred on the available area.
    const QSize frame = isVisible() ? frameGeometry().size() : size.toSize();
    move(int(std::lround(screenFrame.center().x() - frame.width() / 2.0)),
         int(std::lround(screenFrame.center().y() - frame.height() / 2.0)));
  }
  show();
  raise();
  activateWindow();
}

void TutorialPreviewPanel::closeEvent(QCloseEvent* event) {
  event->accept();
  if (willClose_) willClose_();
}

}  // namespace velmora
