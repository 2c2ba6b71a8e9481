/*
 * Saves a picture as a PNG under a time-stamped name and returns either the path or an error text.
 * The folder is the caller's or defaultFolder(), the stem comes from dateString(), and
 * saveCurrentFrame() tries numbered names until one can be created. The picture is then written
 * through the descriptor of that new file, and a failed write removes it again.
 */
#include "Views/Classic/ScreenshotSaver.h"

#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QLocale>
#include <QStandardPaths>
#include <unistd.h>

#include "Platform/Core/FileSafety.h"

namespace velmora {

namespace {
// Enough for a burst of saves within one second.
constexpr int maximumNameAttempts = 1000;
}  // namespace

std::filesystem::path ScreenshotSaver::defaultFolder() {
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (!desktop.isEmpty() && QDir(desktop).exists()) return desktop.toStdString();
  return QDir::homePath().toStdString();
}

std::string ScreenshotSaver::dateString(const QDateTime& now) {
  return QLocale::c().toString(now, "yyyy-MM-dd_HH-mm-ss").toStdString();
}

std::expected<std::filesystem::path, std::string> ScreenshotSaver::saveCurrentFrame(
    const QImage& image, std::optional<std::filesystem::path> folder, QDateTime now) {
  if (image.isNull()) return std::unexpected("Failed to create PNG data");
  const std::filesystem::path dir = folder ? *folder : defaultFolder();
  const std::string stem = "QVM-Mirror_" + dateString(now);
  std::string error;
  for (int n = 1; n <= maximumNameAttempts; ++n) {
    // At 14:05:09 the first try ends in "_14-05-09.png" and the second in "_14-05-09-2.png".
    const std::filesystem::path path = dir / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".png");
    const int fd = createPrivateFileExclusive(path, error);
    if (fd < 0) {
      std::error_code ec;
      // Only a taken name is worth another number; a failure such as a missing folder would repeat
      // for each name, so it is returned at once.
      if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec)
        continue;  // taken (a link counts as taken): try the next name
      return std::unexpected(error);
    }
    std::error_code ec;
    QFile file;
    // QFile takes over the descriptor only when open() succeeds, so the failure branch closes it
    // by hand.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      std::filesystem::remove(path, ec);
      return std::unexpected("Failed to create PNG data");
    }
    QImageWriter writer(&file, "png");
    // The flush brings out errors of data still buffered before the file counts as written.
    const bool written = writer.write(image) && file.flush();
    const std::string writeError = writer.errorString().toStdString();
    file.close();
    if (!written) {
      std::filesystem::remove(path, ec);
      return std::unexpected(writeError.empty() ? std::string("Failed to create PNG data") : writeError);
    }
    return path;
  }
  return std::unexpected("no free file name for " + stem + ".png in " + dir.string());
}

}  // namespace velmora
