#include "Views/Home/QVMProductLinks.h"

#ifndef VELMORA_SUPPORT_EMAIL
#define VELMORA_SUPPORT_EMAIL "support@velmora.invalid"
#endif

namespace velmora {

const QUrl& QVMProductLinks::supportEmail() {
  static const QUrl url(QStringLiteral("mailto:") + QStringLiteral(VELMORA_SUPPORT_EMAIL));
  return url;
}

}  // namespace velmora
