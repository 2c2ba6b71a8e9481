/*
 * Makes the agent's bearer token and checks it against a request's parsed headers. An empty
 * expected token, a missing header, a wrong scheme or any count of pieces other than two ends in
 * refusal before the tokens are compared.
 */
#include "Agent/EasyAgentEndpointAccessControl.h"

#include <QByteArray>
#include <QString>
#include <algorithm>

#include "Agent/EasyAgentHTTPRequest.h"
#include "Platform/Crypto/SecureRandom.h"

namespace velmora {

std::string EasyAgentEndpointAccessControl::makeAccessToken(std::size_t byteCount) {
  // Only the secure generator: it aborts rather than hand out weak bytes.
  Bytes bytes = SecureRandom::bytes(std::max<std::size_t>(byteCount, 16));
  QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  std::fill(bytes.begin(), bytes.end(), 0);
  // 32 bytes become 43 characters: 44 in padded Base64, less one equals sign.
  return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

bool EasyAgentEndpointAccessControl::constantTimeEquals(std::string_view a, std::string_view b) {
  // Only a difference in length ends the comparison early; where the first wrong character stands
  // does not change the time.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return difference == 0;
}

bool EasyAgentEndpointAccessControl::isAuthorized(const std::map<std::string, std::string>& headers,
                                                  std::string_view expectedToken) {
  if (expectedToken.empty() || headers.empty()) return false;
  // The lookup is exact, so header names must already be in lower case.
  auto found = headers.find("authorization");
  if (found == headers.end()) return false;
  auto pieces = splitAtWhitespace(found->second);
  if (pieces.size() != 2) return false;
  if (QString::fromUtf8(pieces[0].data(), static_cast<qsizetype>(pieces[0].size()))
          .compare(QStringLiteral("Bearer"), Qt::CaseInsensitive) != 0)
    return false;
  return constantTimeEquals(pieces[1], expectedToken);
}

}  // namespace velmora
