/*
 * Builds the support URL once, on the first call; an empty address gives an empty QUrl, which
 * callers can test.
 */
#include "Views/Home/QVMProductLinks.h"

#ifndef VELMORA_SUPPORT_EMAIL
#define VELMORA_SUPPORT_EMAIL ""
#endif

namespace velmora {

const QUrl& QVMProductLinks::supportEmail() {
  static const QUrl url(QStringLiteral(VELMORA_SUPPORT_EMAIL).isEmpty()
                            ? QUrl()
                            : QUrl(QStringLiteral("mailto:") + QStringLiteral(VELMORA_SUPPORT_EMAIL)));
  return url;
}

}  // namespace velmora
