#pragma once

#include <QDateTime>
#include <QImage>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// Writes a frame of the classic mirror view as a PNG file named
// "QVM-Mirror_" with the local date and time, by default on the Desktop.
struct ScreenshotSaver {
  // The file written; a name already taken gets "-2", "-3", ... before
  // ".png". The file is created new, never through a link.
  static std::expected<std::filesystem::path, std::string> saveCurrentFrame(
      const QImage& image, std::optional<std::filesystem::path> folder = std::nullopt,
      QDateTime now = QDateTime::currentDateTime());

  // The Desktop folder, or the home folder when there is none.
  static std::filesystem::path defaultFolder();
  // "yyyy-MM-dd_HH-mm-ss" in Western digits whatever the locale.
  static std::string dateString(const QDateTime& now);
};

}  // namespace velmora
