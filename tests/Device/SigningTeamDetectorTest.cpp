/*
 * Checks which signing team identifiers are picked out of provisioning profiles, certificates and
 * the keychain's identity listing, and in what order they come. The fixture points HOME at a
 * temporary folder and replaces the keychain tool with a script that prints text files from the
 * tools folder. A test first writes the files it needs and then calls the static detector
 * functions, so the two sides share nothing but the file system and the environment.
 */
#include <gtest/gtest.h>

#include "Device/FakeDeveloperTools.h"
#include "Device/SigningTeamDetector.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// Real certificates and a real signed profile from openssl; the keychain
// tool is a fake that hands out the certificates and an identity listing.
class SigningTeamDetectorTest : public ::testing::Test {
 protected:
  // The script ends with status 0 even when a text file is absent, so a test that hands out
  // nothing sees a tool that succeeds with empty output.
  void SetUp() override {
    if (!test::programAvailable("openssl")) VELMORA_SKIP_UNLESS_CI() << "openssl missing";
    tools_.script("security", "case \"$1\" in\n"
                              "  find-certificate) cat \"$here/certs.pem\" 2>/dev/null;;\n"
                              "  find-identity) cat \"$here/identities.txt\" 2>/dev/null;;\n"
                              "esac\nexit 0\n");
  }

  // A self-signed certificate with the given subject, in PEM form.
  std::string certificate(const std::string& subject) {
    // Both files are overwritten on each call, so the pair on disk belongs to the latest subject;
    // profile() relies on that when it signs.
    const auto key = work_ / "key.pem", cert = work_ / "cert.pem";
    auto made =
        test::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key.string(), "-subj", subject, "-days", "2", "-out", cert.string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return test::readFile(cert);
  }
  void handOutCertificates(const std::vector<std::string>& subjects) {
    std::string pem;
    for (const auto& s : subjects) pem += certificate(s);
    // The extra line after the last PEM block checks that text outside the blocks does no harm.
    test::writeFile(tools_.path() / "certs.pem", pem + "trailing text\n");
  }
  void handOutIdentities(const std::string& listing) { test::writeFile(tools_.path() / "identities.txt", listing); }

  // A signed profile (binary content, as real ones are) whose plistlib
  // property list lists `teams` under TeamIdentifier, plus `extra` entries.
  fs::path profile(const std::string& name, const std::vector<std::string>& teams, const std::string& extra = {}) {
    const fs::path folder = home_ / "Library/Developer/Xcode/UserData/Provisioning Profiles";
    fs::create_directories(folder);
    // Builds the items of a Python list literal: OLDTEAM123 becomes 'OLDTEAM123', and the trailing
    // comma is legal there. Names go in unescaped, so they must not contain a quote.
    std::string list;
    for (const auto& t : teams) list += "'" + t + "',";
    const auto plist = work_ / "profile.plist";
    // `extra` is pasted inside the dict literal right behind the list, so it has to begin with a
    // comma.
    auto dumped = test::runCommand({test::python(), "-c",
                                    "import plistlib,sys; d={'AppIDName':'wda','TeamIdentifier':[" + list + "]" +
                                        extra + "}; sys.stdout.buffer.write(plistlib.dumps(d))"});
    EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
    test::writeFile(plist, dumped.out);
    // Called only for the key and certificate it leaves in the work folder. certs.pem is not
    // touched, so the signer does not turn up among the keychain's certificates.
    certificate("/CN=Profile Signer");
    const auto out = folder / name;
    // -nodetach embeds the property list in the signed message, so the detector has to find it
    // inside DER data.
    auto signedProfile = test::runCommand({"openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER",
                                           "-signer", (work_ / "cert.pem").string(), "-inkey",
                                           (work_ / "key.pem").string(), "-in", plist.string(), "-out", out.string()});
    EXPECT_EQ(signedProfile.exitCode, 0) << signedProfile.err;
    return out;
  }

  test::FakeDeveloperTools tools_;
  test::TempDir home_{"velmora-home"};
  // Must be declared after home_, whose path its initialiser reads.
  test::ScopedEnvironment homeVariable_{"HOME", home_.path().string()};
  test::TempDir work_{"velmora-certs"};
};

const std::string kIdentities = "  1) 1111 \"Apple Development: Jane Doe (ABCDE12345)\"\n"
                                "  2) 2222 \"Apple Development: Jane (XY) Doe (QWERTY7890)\"\n"
                                "  3) 3333 \"Developer ID Application: Corp (ZXCVB09876)\"\n"
                                "  4) 4444 \"Apple Development:   Jane Doe   (ABCDE12345)\"\n"
                                "  5) 5555 \"Apple Development: Short (ABC)\"\n"
                                "     5 valid identities found\n";

}  // namespace

TEST_F(SigningTeamDetectorTest, ProfileTeamFirstThenCertificateAndIdentityTeamsOnce) {
  // The third subject has no OU and contributes nothing, while the five characters of SHORT are
  // accepted from a certificate.
  handOutCertificates({"/CN=Apple Development: Jane Doe/OU=ABCDE12345/O=Jane Doe",
                       "/CN=Apple Development: Profile/OU=PROFILE123/O=Jane", "/CN=Apple Development: No Unit/O=Jane",
                       "/CN=Apple Development: Short/OU=SHORT"});
  handOutIdentities(kIdentities);
  const auto older = profile("older.mobileprovision", {"OLDTEAM123"});
  // Files written back to back have nearly equal times; 48 hours make the order certain.
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(48));
  profile("newest.mobileprovision", {"PROFILE123"});

  EXPECT_EQ(SigningTeamDetector::detectXcodeAccountTeam(), "PROFILE123");
  EXPECT_EQ(SigningTeamDetector::detectDevelopmentTeams(),
            (std::vector<std::string>{"ABCDE12345", "PROFILE123", "SHORT"}));
  // PROFILE123 leads because the profile names it, and is not repeated for its certificate.
  // ZXCVB09876 comes from the identity listing alone.
  EXPECT_EQ(SigningTeamDetector::detectAllTeamIDs(),
            (std::vector<std::string>{"PROFILE123", "ABCDE12345", "SHORT", "ZXCVB09876"}));
  const std::vector<SigningTeamDetector::TeamName> names{
      {"ABCDE12345", "Jane Doe"}, {"QWERTY7890", "Jane (XY) Doe"}, {"ABCDE12345", "Jane Doe"}};
  EXPECT_EQ(SigningTeamDetector::detectTeamNames(), names);
  EXPECT_NE(tools_.calls().find("security\nfind-certificate\n-a\n-c\nApple Development\n-p\n--"), std::string::npos);
}

TEST_F(SigningTeamDetectorTest, OnlyTheNewestProfileAndOnlyItsTeamListCount) {
  handOutIdentities("  1) 1111 \"Apple Development: Jane (CERTTEAM12)\"\n");
  const auto older = profile("older.mobileprovision", {"OLDTEAM123"});
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Strings outside the identifier list and a short identifier inside it.
  profile("newest.mobileprovision", {"SHORT"}, ",'Before':'BEFORE12345','Zafter':['AFTER123456']");
  // plistlib sorts keys, so Before lands ahead of TeamIdentifier and Zafter behind it, which tests
  // both ends of the list. The older profile is no fallback when the newest yields nothing.
  EXPECT_EQ(SigningTeamDetector::detectXcodeAccountTeam(), std::nullopt);
  EXPECT_EQ(SigningTeamDetector::detectAllTeamIDs(), std::vector<std::string>{"CERTTEAM12"});
}

TEST_F(SigningTeamDetectorTest, NothingFoundGivesEmptyLists) {
  // No profile folder and a keychain tool that prints nothing.
  EXPECT_EQ(SigningTeamDetector::detectXcodeAccountTeam(), std::nullopt);
  EXPECT_TRUE(SigningTeamDetector::detectAllTeamIDs().empty());
  EXPECT_TRUE(SigningTeamDetector::detectTeamNames().empty());
  // A keychain tool that cannot start contributes nothing either.
  ProcessRunner::setToolsFolder((work_ / "none").string());
  EXPECT_TRUE(SigningTeamDetector::detectCertificateTeams().empty());
}
