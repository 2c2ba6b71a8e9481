/*
 * Creates and services the panel windows without keeping state: the caller holds the panel that
 * make returns and passes it back to the other functions. The panel has no parent widget and
 * survives being closed, so its owner must delete it. clearContent and setContent rely on the
 * layout that make installs.
 */
#include "Views/Easy/EasyFloatingPanelWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

namespace velmora {

QWidget* EasyFloatingPanelWindow::make(const QString& objectName, QObject* observer, Focus focus) {
  Qt::WindowFlags flags =
      Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint;
  if (focus == Focus::never) flags |= Qt::WindowDoesNotAcceptFocus;
  auto* panel = new QWidget(nullptr, flags);
  panel->setObjectName(objectName);
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  panel->setAttribute(Qt::WA_DeleteOnClose, false);
  panel->setAttribute(Qt::WA_QuitOnClose, false);
  panel->setAttribute(Qt::WA_TranslucentBackground);
  panel->installEventFilter(observer);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  return panel;
}

void EasyFloatingPanelWindow::clearContent(QWidget* panel) {
  // takeAt gives up the item and leaves its widget alive, so both are deleted here; it returns
  // null once the layout is empty, which ends the loop.
  while (QLayoutItem* item = panel->layout()->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

void EasyFloatingPanelWindow::setContent(QWidget* panel, QWidget* content) {
  // The old content is deleted first, so the widget passed in must not be the one already shown.
  clearContent(panel);
  panel->layout()->addWidget(content);
}

void EasyFloatingPanelWindow::orderFront(QWidget* panel) {
  panel->show();
  panel->raise();
}

QRectF EasyFloatingPanelWindow::screenArea(const QWindow* window) {
  if (window && window->screen()) return QRectF(window->screen()->availableGeometry());
  if (QScreen* primary = QGuiApplication::primaryScreen()) return QRectF(primary->availableGeometry());
  return {};
}

QSizeF EasyFloatingPanelWindow::frameSize(const QWidget* panel, const QWindow* reference) {
  const QSize frame = panel->frameGeometry().size();
  // Equal sizes are taken to mean no frame yet: with reference margins of 1, 30, 1 and 1, a 360 x
  // 230 panel counts as 362 x 261.
  if (frame != panel->size() || !reference) return QSizeF(frame);
  const QMargins m = reference->frameMargins();
  return QSizeF(panel->width() + m.left() + m.right(), panel->height() + m.top() + m.bottom());
}

QWidget* EasyFloatingPanelWindow::widgetFor(const QWindow* window) {
  if (!window) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowHandle() == window) return w;
  return nullptr;
}

}  // namespace velmora
