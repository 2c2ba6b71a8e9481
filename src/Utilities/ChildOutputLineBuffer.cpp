#include "Utilities/ChildOutputLineBuffer.h"

#include <QString>

namespace velmora {

std::string ChildOutputLineBuffer::decodeLossy(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::vector<std::string> ChildOutputLineBuffer::append(std::string_view bytes) {
  std::vector<std::string> lines;
  // A line cut at the cap just before its line feed has been handed out already.
  if (cutAtCap_ && !bytes.empty()) {
    if (bytes.front() == '\n') bytes.remove_prefix(1);
    cutAtCap_ = false;
  }
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto piece = bytes.substr(0, newline);
    const std::size_t room = maxLineBytes_ - pending_.size();
    if (piece.size() >= room && (newline == std::string_view::npos || piece.size() > room)) {
      // Over-long line: hand out what fills the cap and go on with the rest.
      pending_.append(piece.substr(0, room));
      lines.push_back(decodeLossy(pending_));
      pending_.clear();
      bytes.remove_prefix(room);
      cutAtCap_ = bytes.empty();
      continue;
    }
    pending_.append(piece);
    if (newline == std::string_view::npos) break;
    lines.push_back(decodeLossy(pending_));
    pending_.clear();
    bytes.remove_prefix(newline + 1);
  }
  return lines;
}

std::optional<std::string> ChildOutputLineBuffer::finish() {
  cutAtCap_ = false;
  if (pending_.empty()) return std::nullopt;
  std::string tail = decodeLossy(pending_);
  pending_.clear();
  return tail;
}

}  // namespace velmora
