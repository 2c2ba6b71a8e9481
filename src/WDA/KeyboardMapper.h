#pragma once

#include <QString>
#include <optional>
#include <string>

namespace velmora {

// The text that a desktop key press types on the phone.
struct KeyboardMapper {
  // `key` is a Qt::Key, `text` the characters the key produced. Return and
  // Enter type a line feed, Tab a tab, Backspace U+0008; Escape types nothing.
  static std::optional<std::string> iosKeySequence(int key, const QString& text);
};

}  // namespace velmora
