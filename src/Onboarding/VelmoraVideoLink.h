#pragma once

#include <QUrl>
#include <optional>
#include <string>

namespace velmora {

// One guide video: a stable identifier (its identity, and the linkID of
// every log line), a title and the remote file, absent while not configured.
struct VelmoraVideoLink {
  std::string id;
  std::string title;
  std::optional<QUrl> remoteURL;

  bool operator==(const VelmoraVideoLink&) const = default;
};

}  // namespace velmora
