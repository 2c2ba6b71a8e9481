#pragma once

#include <QUrl>

namespace velmora {

// Addresses the home page links to. The support mailbox is the build
// setting VELMORA_SUPPORT_EMAIL.
struct QVMProductLinks {
  static const QUrl& supportEmail();
};

}  // namespace velmora
