#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

namespace velmora {

// The About panel: the application's icon, name and version, and the
// credits line. Wide enough that a window manager's title bar shows its
// title whole.
class VelmoraAboutPanel : public QDialog {
  Q_OBJECT

 public:
  explicit VelmoraAboutPanel(const QString& credits, QWidget* parent = nullptr);

  // Opens the one panel, or brings the open one to the front.
  static void present(const QString& credits);
  // The application's icon: the theme's "velmora" when installed there,
  // else the one among the application's resources; empty when neither is.
  static QIcon applicationIcon();
};

}  // namespace velmora
