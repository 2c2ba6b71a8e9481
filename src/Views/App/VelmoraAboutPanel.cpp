/*
 * Builds the About dialog as one column of fixed size and keeps at most one opened through
 * present(). The icon comes from the application's window icon, which has to be set before the
 * panel is built for the picture to appear.
 */
#include "Views/App/VelmoraAboutPanel.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "Utilities/ApplicationResources.h"
#include "VelmoraBuildInfo.h"
#include "Views/Style/VelmoraAccessibility.h"

namespace velmora {

// The bundled file is only the fallback handed to the theme lookup, so an installed theme icon
// wins over it.
QIcon VelmoraAboutPanel::applicationIcon() {
  QIcon bundled;
  if (auto file = ApplicationResources::file("velmora", "svg")) bundled = QIcon(QString::fromStdString(file->string()));
  return QIcon::fromTheme("velmora", bundled);
}

VelmoraAboutPanel::VelmoraAboutPanel(const QString& credits, QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Velmora");
  VelmoraAccessibility::set(this, "about-panel", "About Velmora");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(6);

  // A dialog without an icon of its own reports the application's; when that is empty too, the
  // picture is left out.
  if (const QIcon icon = windowIcon(); !icon.isNull()) {
    auto* image = new QLabel(this);
    image->setPixmap(icon.pixmap(64, 64));
    VelmoraAccessibility::hide(image);
    column->addWidget(image, 0, Qt::AlignHCenter);
  }
  auto* name = new QLabel("Velmora", this);
  QFont nameFont = name->font();
  nameFont.setPointSizeF(nameFont.pointSizeF() * 1.5);
  nameFont.setBold(true);
  name->setFont(nameFont);
  VelmoraAccessibility::set(name, "about-name", "Velmora");
  column->addWidget(name, 0, Qt::AlignHCenter);

  const QString versionText = QStringLiteral("Version %1").arg(QString::fromLatin1(VELMORA_VERSION));
  auto* version = new QLabel(versionText, this);
  version->setTextInteractionFlags(Qt::TextSelectableByMouse);
  VelmoraAccessibility::set(version, "about-version", versionText);
  column->addWidget(version, 0, Qt::AlignHCenter);

  auto* byline = new QLabel(credits, this);
  byline->setTextFormat(Qt::RichText);
  byline->setOpenExternalLinks(true);
  // The accessible text is the credits without their tags: "<b>A</b> B" is read as "A B".
  VelmoraAccessibility::set(byline, "about-credits", byline->text().remove(QRegularExpression("<[^>]*>")));
  column->addWidget(byline, 0, Qt::AlignHCenter);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // The Close button has the reject role, so it arrives as rejected; close() then lets the
  // delete-on-close attribute take effect.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  column->addSpacing(8);
  column->addWidget(buttons);

  // A title bar also holds the window manager's buttons and the icon; with
  // room for three times the title's own width the title is never cut.
  const int titleWidth = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(windowTitle());
  // Taken after every widget has been added, since the fixed size is derived from it.
  const QSize content = sizeHint();
  // The widest of the three wins: a title 150 pixels wide asks for 450, which beats 360 unless the
  // content is wider still.
  setFixedSize(std::max({360, titleWidth * 3, content.width()}), content.height());
}

void VelmoraAboutPanel::present(const QString& credits) {
  // Becomes null when the closed panel is deleted, so the next call builds a new one. While a
  // panel is open, the credits passed in are ignored.
  static QPointer<VelmoraAboutPanel> shown;
  if (!shown) {
    shown = new VelmoraAboutPanel(credits);
    shown->setAttribute(Qt::WA_DeleteOnClose);
  }
  shown->show();
  shown->raise();
  shown->activateWindow();
}

}  // namespace velmora
