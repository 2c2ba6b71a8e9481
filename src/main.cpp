#include <QApplication>

#include "Views/App/VelmoraApp.h"

int main(int argc, char** argv) {
  // A Wayland client cannot place its own windows; the phone window and its
  // panels need to, so prefer X11 (or XWayland) unless the user chose.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);
  velmora::VelmoraApp app;
  return app.run();
}
