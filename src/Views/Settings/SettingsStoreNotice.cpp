/*
 * Shows up to two messages in one label. failure_ is set by storeFailed and cleared by the next
 * changed signal; kept_ is read at construction, then replaced by keptFile and not cleared here.
 * After a change to either, showCurrent rebuilds the text from both.
 */
#include "Views/Settings/SettingsStoreNotice.h"

#include "App/AppSettings.h"

namespace velmora {

SettingsStoreNotice::SettingsStoreNotice(AppSettings& settings, const QString& identifier, QWidget* parent)
    : QLabel(parent) {
  setObjectName(identifier);
  // Plain text, so that markup characters in a reason are shown as they are.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setContentsMargins(12, 8, 12, 8);
  setStyleSheet("color: #e5484d;");
  // Told from launch, not only after the first change.
  if (auto notice = settings.keptFileNotice()) kept_ = QString::fromStdString(*notice);
  else if (auto unreadable = settings.unreadableFileNotice()) kept_ = QString::fromStdString(*unreadable);
  connect(&settings, &AppSettings::storeFailed, this, [this](const QString&, const QString& reason) {
    failure_ = failureText(reason);
    showCurrent();
  });
  connect(&settings, &AppSettings::changed, this, [this](const QString&) {
    if (failure_.isEmpty()) return;
    failure_.clear();
    showCurrent();
  });
  connect(&settings, &AppSettings::keptFile, this, [this](const QString& notice) {
    kept_ = notice;
    showCurrent();
  });
  showCurrent();
}

QString SettingsStoreNotice::failureText(const QString& reason) {
  return "Could not save the change: " + reason + ". The setting stays as it was.";
}

// The failure comes first, and the label hides when both are empty. The accessible name is set
// along with the text so that the two agree.
void SettingsStoreNotice::showCurrent() {
  QStringList lines;
  if (!failure_.isEmpty()) lines << failure_;
  if (!kept_.isEmpty()) lines << kept_;
  setText(lines.join('\n'));
  setAccessibleName(text());
  setVisible(!lines.isEmpty());
}

}  // namespace velmora
