/*
 * Picks the text by key code first, so the text Qt supplied counts only for keys without a case of
 * their own.
 */
#include "WDA/KeyboardMapper.h"

#include <QtCore/qnamespace.h>

namespace velmora {

std::optional<std::string> KeyboardMapper::iosKeySequence(int key, const QString& text) {
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return std::string("\n");
    case Qt::Key_Tab: return std::string("\t");
    case Qt::Key_Backspace: return std::string("\b");
    case Qt::Key_Escape: return std::nullopt;
    default:
      // A key that produced no characters types nothing.
      if (text.isEmpty()) return std::nullopt;
      return text.toStdString();
  }
}

}  // namespace velmora
