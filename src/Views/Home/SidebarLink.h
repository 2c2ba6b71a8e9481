#pragma once

#include <QUrl>

#include "Views/Home/SidebarActionButton.h"

namespace velmora {

// A sidebar row that opens an address (for example a mail-to URL) with the
// desktop's handler for it; the row look is SidebarActionButton's.
class SidebarLink : public SidebarActionButton {
  Q_OBJECT

 public:
  SidebarLink(QString title, std::string icon, QUrl url, std::optional<QString> accessibilityIdentifier,
              QWidget* parent = nullptr);
  const QUrl& url() const { return url_; }

 private:
  QUrl url_;
};

}  // namespace velmora
