// easy-sizing DIR COMMANDS [MIN-WIDTH]: a plain frameless window under the
// Easy window's sizing controller, starting at 400 x 700 away from the screen edges. Lines appended to
// the file COMMANDS drive it:
//   rotate DEGREES       an update with a video frame of the phone at that rotation
//   size W H             an automatic content size request
//   size-after-move W H  the same request once the user next moves the window,
//                        and again 1.5 s later
// Each command read is written to standard error as "command LINE".
#include <QFile>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <sstream>

#include "ViewHost.h"
#include "Views/Easy/EasyWindowSizingController.h"

namespace velmora::viewhost {

namespace {

class SizingWindow : public QWidget {
 public:
  SizingWindow(std::string commands, double minimumWidth) : commands_(std::move(commands)) {
    setWindowTitle("Velmora View Host");
    setWindowFlag(Qt::FramelessWindowHint);
    inputs_.minimumContentWidth = minimumWidth;
    setGeometry(600, 150, 400, 700);
    controller_->update(current(), "makeCoordinator");
    QTimer::singleShot(0, this, [this] { controller_->attach(this, "viewDidMoveToWindow"); });
    connect(&poll_, &QTimer::timeout, this, [this] { readCommands(); });
    poll_.start(50);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = std::min(r.width(), r.height()) * 55 / 430;
    painter.setBrush(QColor(40, 90, 160));
    painter.setPen(QPen(QColor(0, 0, 0, 200), 1));
    painter.drawRoundedRect(r, radius, radius);
  }
  void resizeEvent(QResizeEvent*) override {
    // The view tree reports its new content size on the next turn.
    QTimer::singleShot(0, this, [this] { controller_->update(current(), "updateWidget"); });
  }

 private:
  EasyWindowSizingController::Inputs current() const {
    auto in = inputs_;
    in.contentSize = size();
    in.phoneSurfaceAvailableSize = size();
    return in;
  }

  void readCommands() {
    QFile file(QString::fromStdString(commands_));
    if (!file.open(QIODevice::ReadOnly)) return;
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The piece after the last line feed may be half written.
    for (; done_ < lines.size() - 1; ++done_) run(lines[done_].toStdString());
    if (waitingForMove_ && controller_->userPreferredWindowTopLeft() != topLeftBefore_) {
      waitingForMove_ = false;
      const QSizeF size = pendingSize_;
      controller_->applyContentSize(size, "scene-after-move", "aspect-enforce");
      QTimer::singleShot(1500, this,
                         [this, size] { controller_->applyContentSize(size, "scene-after-wait", "aspect-enforce"); });
    }
  }

  void run(const std::string& line) {
    std::fprintf(stderr, "command %s\n", line.c_str());
    std::istringstream in(line);
    std::string verb;
    double a = 0, b = 0;
    in >> verb >> a >> b;
    if (verb == "rotate") {
      inputs_.rotationDegrees = int(a);
      const bool sideways = int(a) % 180 != 0;
      inputs_.displayedPhoneSize = sideways ? QSizeF(844, 390) : QSizeF(390, 844);
      inputs_.videoFrameSize = inputs_.displayedPhoneSize;
      controller_->update(current(), "updateWidget");
    } else if (verb == "size") {
      controller_->applyContentSize({a, b}, "scene", "aspect-enforce");
    } else if (verb == "size-after-move") {
      pendingSize_ = {a, b};
      topLeftBefore_ = controller_->userPreferredWindowTopLeft();
      waitingForMove_ = true;
    }
  }

  std::string commands_;
  EasyWindowSizingController::Inputs inputs_;
  std::unique_ptr<EasyWindowSizingController> controller_ = std::make_unique<EasyWindowSizingController>();
  QTimer poll_;
  qsizetype done_ = 0;
  bool waitingForMove_ = false;
  std::optional<QPointF> topLeftBefore_;
  QSizeF pendingSize_;
};

QWidget* build(const Args& args) {
  if (args.size() < 2 || args.size() > 3) return nullptr;
  double minimumWidth = 0;
  if (args.size() == 3) {
    auto value = number(args[2]);
    if (!value) return nullptr;
    minimumWidth = *value;
  }
  return new SizingWindow(args[1], minimumWidth);
}

const bool registered = registerScene({"easy-sizing", "DIR COMMANDS [MIN-WIDTH]", &build, true});

}  // namespace

}  // namespace velmora::viewhost
