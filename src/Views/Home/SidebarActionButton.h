#pragma once

#include <QAbstractButton>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// A sidebar row that runs an action: the symbol and title on a rounded
// plate, the whole row clickable, no button chrome.
class SidebarActionButton : public QAbstractButton {
  Q_OBJECT

 public:
  SidebarActionButton(QString title, std::string icon, std::optional<QString> accessibilityIdentifier,
                      std::function<void()> action, QWidget* parent = nullptr);

  // `prefix` and the title lower-cased, each blank replaced by "-".
  static QString derivedIdentifier(const QString& prefix, const QString& title);
  static constexpr double lightRowOpacity = 0.58;
  static constexpr double darkRowOpacity = 0.045;

  QSize sizeHint() const override;

 protected:
  SidebarActionButton(QString title, std::string icon, QString identifier, QWidget* parent);
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string icon_;
};

}  // namespace velmora
