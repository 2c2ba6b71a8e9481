#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>

class QObject;
class QScreen;
class QWidget;
class QWindow;

namespace velmora {

// The window side shared by the two floating panels: a tool window kept
// above the others that never takes focus, attached to no window.
struct EasyFloatingPanelWindow {
  // With an empty content layout; `observer` watches its events.
  static QWidget* make(const QString& objectName, QObject* observer);
  // Deletes the content; the panel stays for the next show.
  static void clearContent(QWidget* panel);
  static void setContent(QWidget* panel, QWidget* content);
  // Shows without activating and raises.
  static void orderFront(QWidget* panel);
  // The available area of the window's screen, else of the primary screen,
  // else an empty rectangle.
  static QRectF screenArea(const QWindow* window);
  // The whole frame; before the window manager has framed the panel, the
  // reference window's frame margins stand in for its own.
  static QSizeF frameSize(const QWidget* panel, const QWindow* reference);
  // The widget window behind a window, if there is one.
  static QWidget* widgetFor(const QWindow* window);
};

}  // namespace velmora
