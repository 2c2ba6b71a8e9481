#include "AirPlay/AirPlayAESCTR.h"

#include "Platform/Crypto/AesCtr.h"

namespace velmora {

std::expected<Bytes, AirPlayPairingError> AirPlayAESCTR::crypt(ByteSpan input, ByteSpan key, ByteSpan iv,
                                                               std::int64_t skipBytes) {
  auto cipher = AesCtr::create(key, iv);
  if (!cipher) return std::unexpected(AirPlayPairingError::aesCTRFailed(static_cast<std::int32_t>(cipher.error()) + 1));
  // The skipped keystream is produced by encrypting zeros in front of the input.
  std::size_t skip = skipBytes > 0 ? static_cast<std::size_t>(skipBytes) : 0;
  Bytes work(skip, 0);
  work.insert(work.end(), input.begin(), input.end());
  cipher->processInPlace(work);
  work.erase(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(skip));
  return work;
}

}  // namespace velmora
