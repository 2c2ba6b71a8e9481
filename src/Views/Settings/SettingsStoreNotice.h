#pragma once

#include <QLabel>
#include <QString>

namespace velmora {

class AppSettings;

// A line above the controls that says, in words, why the last change was
// not saved (until a later one is), and what was kept of a settings file
// that could not be read. Hidden while there is nothing to say.
class SettingsStoreNotice : public QLabel {
  Q_OBJECT

 public:
  SettingsStoreNotice(AppSettings& settings, const QString& identifier, QWidget* parent = nullptr);

  static QString failureText(const QString& reason);

 private:
  void showCurrent();

  QString failure_;
  QString kept_;
};

}  // namespace velmora
