#pragma once

#include <QAccessible>
#include <QString>

class QObject;
class QWidget;

namespace velmora {

// How a control's accessibility is set, everywhere in the views:
// identifier = objectName (what tests inside the process find), label =
// accessible name (what a screen reader says, e.g. "Start USB setup"), hint
// = accessible description, help = tooltip. Qt exports no identifier over
// AT-SPI, so outside tests find a control by its label and role.
struct VelmoraAccessibility {
  static void set(QWidget* widget, const QString& identifier, const QString& label = {}, const QString& hint = {},
                  const QString& help = {});
  // Decorative content (icon tiles, pictures without meaning): a screen
  // reader does not announce it.
  static void hide(QWidget* widget);
  static bool isHidden(const QObject* object);
  // Menus and other popups are read as the application's windows while they
  // show, plain frames as separators or groups rather than as windows, and
  // plain widgets that are windows as windows;
  // called once the application object exists, before any window.
  static void installApplicationElements();
  // Installs one of the views' accessibility factories, ahead of the
  // toolkit's own; all of them go through here.
  static void installFactory(QAccessible::InterfaceFactory factory);
};

}  // namespace velmora
