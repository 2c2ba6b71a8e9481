#pragma once

#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <optional>

namespace velmora {

// The floating window of a large preview: a tool window that stays on top,
// survives being closed (its controller forgets it in `willClose`) and is
// centred on the available area of the active window's screen.
class TutorialPreviewPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSizeF defaultContentSize{720, 620};

  enum class SizeBranch { noScreen, aspect, noAspect };
  struct ContentSize {
    SizeBranch branch;
    QSizeF size;
    double maxWidth = 0, maxHeight = 0;
  };
  // The panel's content size on a screen with available area `screenFrame`:
  // 82 % of it, shaped by the aspect ratio (width over height) with at least
  // 420 points of width for portrait and 320 of height for landscape.
  static ContentSize contentSize(std::optional<double> aspectRatio, const QRectF& screenFrame);
  // The available area of the active window's screen, else the primary
  // screen's, else an empty rectangle.
  static QRectF activeScreenFrame();

  explicit TutorialPreviewPanel(std::function<void()> willClose);

  // Title, size, the new content in place of the old, centred, brought forward.
  void present(const QString& title, const QSizeF& size, QWidget* content, const QRectF& screenFrame);
  QWidget* content() const { return content_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> willClose_;
  QWidget* content_ = nullptr;
};

}  // namespace velmora
