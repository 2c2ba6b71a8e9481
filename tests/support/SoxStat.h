#pragma once

#include <string>

namespace velmora::test {

// A number of sox's "stat" summary ("RMS\\s+amplitude" as a pattern), NAN when absent.
double soxStat(const std::string& text, const std::string& name);
// The strongest bin of sox's power spectrum (stat -freq) over all windows.
// Unlike the zero-crossing estimate, a few splices where a busy machine
// dropped audio do not move it.
double spectralPeak(const std::string& text);

}  // namespace velmora::test
