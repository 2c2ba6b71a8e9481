#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/TestPaths.h"
#include "support/TestSupport.h"

using namespace velmora::test;

// The python3 phone starts the receiver tool, reads its PIN events and pairs
// over loopback, checking every proof, seal and signature on its own.
TEST(AirPlayPairingPhone, PairsVerifiesAndIsRefusedWhereItShouldBe) {
  CommandResult r = runCommand({python(), sourcePath("tests/peers/pairing_phone.py"),
                                velmora::test::binaryDir() + "/tests/tools/airplay-receiver-tool"},
                               {}, std::chrono::seconds(120));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto checks = nlohmann::json::parse(r.out);
  for (const char* check : {"wrongPinRefused", "pinPairing", "pairSetupKeyMatchesSealedKey", "pairVerify",
                            "tamperedSignatureRefused", "pairVerifyAgain", "unpairedKeyRefused", "toolExitedCleanly"}) {
    EXPECT_EQ(checks.value(check, false), true) << check << ": " << r.out;
  }
}
