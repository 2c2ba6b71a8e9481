#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include "App/AppSettings.h"
#include "Platform/UserDefaults.h"

int main(int argc, char** argv) {
  // A Wayland client cannot place its own windows; the phone window and its
  // panels need to, so prefer X11 (or XWayland) unless the user chose.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  QApplication::setApplicationName("Velmora");
  QApplication::setApplicationDisplayName("Velmora");
  velmora::AppSettings::applyAppAppearanceMode(
      velmora::UserDefaults::standard().stringForKey("appAppearanceMode"), "launch");

  QMainWindow window;
  window.setWindowTitle("Velmora");
  window.resize(1040, 700);
  auto* label = new QLabel("Velmora");
  label->setAlignment(Qt::AlignCenter);
  window.setCentralWidget(label);
  window.show();
  return app.exec();
}
