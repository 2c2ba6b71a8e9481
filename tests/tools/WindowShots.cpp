// Shows Velmora's windows on a real X server and reports each window as the
// X tools see it, with a screenshot: the dashboard-style main window, a main
// window in the phone presentation, and a phone-presentation window that
// keeps the phone's aspect ratio. Output lines:
//   window NAME WIDTH HEIGHT DECORATIONS PNG
// DECORATIONS is the Motif hints' decoration field as xprop prints it, or "-".
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>

#include "App/AppState.h"
#include "App/SoftwareUpdateController.h"
#include "App/VelmoraSharedAppServices.h"
#include "Platform/MainQueue.h"
#include "Views/App/VelmoraMainWindow.h"
#include "Views/Chrome/VelmoraWindowChromeModifier.h"
#include "Views/Chrome/WindowChromeSupport.h"
#include "Views/Root/VelmoraWindowRoot.h"

using namespace velmora;

namespace {

void settle(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    MainQueue::shared().drain();
    QThread::msleep(10);
  }
}

QString run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  process.waitForFinished(20000);
  return QString::fromLocal8Bit(process.readAllStandardOutput());
}

void report(const char* name, QWidget* window, const QString& folder) {
  const QString id = QStringLiteral("0x%1").arg(window->winId(), 0, 16);
  const QString info = run("xwininfo", {"-id", id});
  auto field = [&](const char* label) {
    QRegularExpression re(QStringLiteral("%1:\\s+(\\d+)").arg(label));
    auto match = re.match(info);
    return match.hasMatch() ? match.captured(1) : QStringLiteral("0");
  };
  const QString hints = run("xprop", {"-id", id, "_MOTIF_WM_HINTS"});
  // "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0": the third value is the decorations.
  QString decorations = "-";
  if (auto parts = hints.section('=', 1).split(',', Qt::SkipEmptyParts); parts.size() >= 3)
    decorations = parts[2].trimmed();
  const QString png = folder + "/" + name + ".png";
  run("import", {"-window", id, png});
  std::printf("window %s %s %s %s %s\n", name, qPrintable(field("Width")), qPrintable(field("Height")),
              qPrintable(decorations), qPrintable(png));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  const QString folder = QString::fromLocal8Bit(argv[1]);
  AppState& state = VelmoraSharedAppServices::appState();
  SoftwareUpdater* updater = VelmoraSharedAppServices::updaterController().updater();

  VelmoraMainWindow dashboard(state, updater, {});
  dashboard.move(20, 20);
  dashboard.show();
  settle(800);
  report("dashboard", &dashboard, folder);

  VelmoraMainWindow easy(state, updater, {});
  easy.show();
  settle(400);
  easy.root()->model().startMirroringFromHome();
  settle(800);
  report("easy", &easy, folder);
  easy.hide();

  QWidget phone;
  phone.setWindowTitle("Velmora Phone");
  WindowChromeSupport::setStyleMask(&phone, WindowChromeSupport::requiredStyleMask);
  auto* layout = new QVBoxLayout(&phone);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new QWidget(&phone);
  page->setAutoFillBackground(true);
  layout->addWidget(page);
  VelmoraWindowChromeModifier modifier;
  modifier.chromeStyle = VelmoraWindowChromeStyle::iPhoneMirroringPresentation;
  modifier.aspectPolicy = VelmoraWindowAspectPolicy::contentAspect({390, 844});
  VelmoraWindowAccessor::AspectRatioView* accessor = nullptr;
  modifier.apply(&phone, page, accessor);
  phone.resize(500, 729);
  phone.move(1100 - 500, 40);
  phone.show();
  settle(1000);
  report("phone", &phone, folder);

  run("import", {"-window", "root", folder + "/screen.png"});
  std::printf("screen %s\n", qPrintable(folder + "/screen.png"));
  return 0;
}
