#include "Platform/Desktop/SecretClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace velmora {

bool SecretClipboard::copy(const std::string& text) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->clear();
  auto* data = new QMimeData;
  data->setText(QString::fromStdString(text));
  // The hint KDE's and other clipboard managers honour: no history entry.
  data->setData("x-kde-passwordManagerHint", QByteArrayLiteral("secret"));
  clipboard->setMimeData(data);
  return true;
}

}  // namespace velmora
