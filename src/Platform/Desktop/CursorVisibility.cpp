/*
 * Blanks and restores the application's pointer by pushing and popping Qt override cursors,
 * through one shared object.
 */
#include "Platform/Desktop/CursorVisibility.h"

#include <QCursor>
#include <QGuiApplication>

namespace velmora {

namespace {

class QtCursorVisibility final : public CursorVisibility {
 public:
  void hide() override { QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor)); }
  void unhide() override { QGuiApplication::restoreOverrideCursor(); }
};

}  // namespace

CursorVisibility& CursorVisibility::system() {
  // Built on the first call and kept until the process exits.
  static QtCursorVisibility visibility;
  return visibility;
}

}  // namespace velmora
