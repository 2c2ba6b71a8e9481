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
// above the others, attached to no window, that shows without taking focus.
struct EasyFloatingPanelWindow {
  // A panel with controls takes focus when the user clicks into it; one with
  // nothing to operate never does, so the keys stay with the Easy window.
  enum class Focus { onClick, never };
  // With an empty content layout; `observer` watches its events.
  static QWidget* make(const QString& objectName, QObject* observer, Focus focus);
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
