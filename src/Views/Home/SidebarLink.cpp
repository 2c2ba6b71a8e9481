/*
 * Opens a URL through the desktop when the row is clicked. The constructor body reads url_, since
 * the parameter has been moved from by then.
 */
#include "Views/Home/SidebarLink.h"

#include <QDesktopServices>

namespace velmora {

SidebarLink::SidebarLink(QString title, std::string icon, QUrl url, std::optional<QString> accessibilityIdentifier,
                         QWidget* parent)
    : SidebarActionButton(title, std::move(icon),
                          accessibilityIdentifier.value_or(derivedIdentifier("sidebar-link-", title)), parent),
      url_(std::move(url)) {
  setAccessibleDescription(url_.toString());
  connect(this, &QAbstractButton::clicked, this, [this] { QDesktopServices::openUrl(url_); });
}

}  // namespace velmora
