#pragma once

#include <QObject>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>

namespace velmora {
class AirPlayScreenStreamManager;
}

namespace velmora::tools {

// "--menu-bar": the tray icon and its popover over an AppState that holds
// the receiver, which becomes the active source once video arrives.
// `thumbnailWidth` (above 0) is stored as the popover's width first. Each
// time the popover opens, resizes or moves, `shown` gets its frame and that
// of "Show Velmora" on the screen, so that outside tests can click it, and
// the words saying what it waits for (empty when none show).
std::unique_ptr<QObject> startMenuBar(std::shared_ptr<AirPlayScreenStreamManager> manager, int thumbnailWidth,
                                      std::function<void(QRect popover, QRect showButton, QString waiting)> shown);

}  // namespace velmora::tools
