#pragma once

#include <string>
#include <vector>

#include "Platform/Core/Bytes.h"

namespace velmora::test {

// The access units of an ADTS stream (as ffmpeg writes AAC), headers removed.
std::vector<Bytes> adtsUnits(const std::string& stream);

}  // namespace velmora::test
