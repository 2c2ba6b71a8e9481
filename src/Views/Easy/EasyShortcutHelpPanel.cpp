/*
 * Builds a fixed-width dialog from top to bottom: a header with a close button, a note, and a grid
 * with one row for each command in the default order. All of it happens in the constructor, and
 * the height is fixed last, once the content is known. There is no way to refresh the rows or
 * colours, so another scheme needs a new panel.
 */
#include "Views/Easy/EasyShortcutHelpPanel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/AppSettings.h"
#include "App/EasyToolbarCommand.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraSymbols.h"

namespace velmora {

EasyShortcutHelpPanel::EasyShortcutHelpPanel(bool lightScheme, QWidget* parent) : QDialog(parent) {
  setObjectName("easy-shortcut-help-panel");
  setAccessibleName("Easy Shortcuts");
  setWindowTitle("Easy Shortcuts");
  setWindowModality(Qt::WindowModal);
  // Set before the text colour is read below: the symbols are drawn into pixmaps with that colour
  // and do not follow a later palette change.
  setPalette(AppSettings::appearancePalette(lightScheme));
  // Fixed early because the wrapped texts, and so the height computed at the end, depend on it.
  setFixedWidth(420);
  const QColor primary = palette().color(QPalette::WindowText);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  auto* header = new QHBoxLayout;
  auto* title = new QLabel("Easy Shortcuts", this);
  QFont titleFont = title->font();
  // Scaled from the label's own font rather than set outright, so a 10 point font gives a 14 point
  // title.
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  auto* close = new QToolButton(this);
  close->setObjectName("easy-shortcut-help-close");
  close->setToolTip("Close");
  close->setAccessibleName("Close");
  close->setAutoRaise(true);
  close->setIcon(QIcon(VelmoraSymbols::pixmap("xmark.circle.fill", 18, primary, 2)));
  connect(close, &QToolButton::clicked, this, [this] {
    VelmoraLogger::easyMode().info("[EasyShortcutHelpPanel] close tapped");
    // Closes the dialog with the rejected result, as the Escape key does.
    reject();
  });
  header->addWidget(title);
  // The stretch takes the free width and pushes the close button to the right edge.
  header->addStretch(1);
  header->addWidget(close);
  column->addLayout(header);
  // The keys are the phone's: a desktop user would read them as this computer's.
  auto* note = new QLabel("What each toolbar button does. The Command shortcuts are the iPhone's own: the button sends "
                          "them to the iPhone over Bluetooth, and they act on the iPhone, not on this computer.",
                          this);
  note->setObjectName("easy-shortcut-help-note");
  note->setWordWrap(true);
  column->addWidget(note);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(18);
  grid->setVerticalSpacing(10);
  // The descriptions take the rest of the 420 and wrap there rather than run out of it.
  grid->setColumnStretch(1, 1);
  int row = 0;
  for (EasyToolbarCommand command : EasyToolbarCommands::defaultOrder()) {
    auto* icon = new QLabel(this);
    icon->setPixmap(VelmoraSymbols::pixmap(EasyToolbarCommands::systemImage(command), 16, primary, 2));
    auto* name = new QLabel(QString::fromStdString(EasyToolbarCommands::title(command)), this);
    auto* label = new QWidget(this);
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->addWidget(icon);
    name->setWordWrap(true);
    labelRow->addWidget(name, 1);
    // One width for all labels lines up the second column. Of the 420, the margins take 48, this
    // 160 and the spacing 18, which leaves 194 for the shortcut text.
    label->setFixedWidth(160);
    auto* shortcut = new QLabel(QString::fromStdString(EasyToolbarCommands::shortcutDescription(command)), this);
    // The command's raw value in the name lets a single row be found by object name.
    shortcut->setObjectName(QString::fromStdString("easy-shortcut-" + EasyToolbarCommands::rawValue(command)));
    // A palette role rather than a colour, so the dimmer text comes from the scheme's palette set
    // above.
    shortcut->setForegroundRole(QPalette::PlaceholderText);
    shortcut->setWordWrap(true);
    shortcut->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(label, row, 0, Qt::AlignLeft);
    grid->addWidget(shortcut, row, 1);
    ++row;
  }
  // The grid has to be in the column before the height is asked for, or its rows would not be
  // counted. If the layout gives no height for the width, the height is left unfixed.
  column->addLayout(grid);
  // As tall as the wrapped lines need at this width.
  if (const int height = heightForWidth(width()); height > 0) setFixedHeight(height);
}

// Runs for each showing, so a panel that is hidden and shown again logs its commands again.
void EasyShortcutHelpPanel::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  VelmoraLogger::easyMode().info("[EasyShortcutHelpPanel] appeared commands=%{public}s",
                                 EasyToolbarCommands::storageValue(EasyToolbarCommands::defaultOrder()));
}

}  // namespace velmora
