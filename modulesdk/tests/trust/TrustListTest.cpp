// The trust list: parsing, its own signature, installation (also by two processes at once), cabinets, and
// how the validator uses it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "TrustFixtures.h"
#include "modulesdk/trust/TrustValidator.h"
#include "platform/Atoms.h"
#include "platform/BuildTrust.h"
#include "platform/Text.h"
#include "platform/Trust.h"

namespace trusttest {
namespace {

class TrustListTest : public TrustTest {
 protected:
  // The Core folder is not created by the fixture, so a list path can be missing until something
  // installs to it.
  std::wstring listPath() { return Wide(scratch_ + "/Core/trusted.js"); }
  // Writes a candidate file into scratch and returns its path for install calls.
  std::string candidate(const std::string& name, const std::string& bytes) {
    const std::string path = scratch_ + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }
};

TEST_F(TrustListTest, Parsing) {
  // 40 hex digits, the length a thumbprint must have; they decode to 20 bytes.
  const std::string rootHex(40, 'a');
  struct Case {
    const char* what;
    std::string text;
    bool valid;
    std::uint32_t version;
    std::size_t names, serials, roots;
  };
  // Section names are trimmed of blanks and compared case-sensitively; lines before any section
  // and comments are skipped; exactly one version is needed, a decimal that fits 32 bits, so
  // 4294967296 is refused; an empty or blank section name and a thumbprint that is short or not
  // hex make the whole list invalid.
  const Case cases[] = {
      {"only a version", "[VER]\n9\n", true, 9, 0, 0, 0},
      {"all sections, blanks and carriage returns", " [ VER ] \r\n\t12\r\n[ORG]\r\nA Signer\r\nB Signer\r\n[SER]\r\n0A1B\r\n[SHA]\r\n" + rootHex + "\r\n", true, 12, 2, 1, 1},
      {"comments and values before any section", "x\n/* c\n// c\n*/\n[VER]\n3\n", true, 3, 0, 0, 0},
      {"a section named twice collects both", "[ORG]\nA\n[VER]\n4\n[ORG]\nB\n", true, 4, 2, 0, 0},
      {"unknown sections and lower-case names are ignored", "[VER]\n4\n[org]\nA\n[XYZ]\nq\n", true, 4, 0, 0, 0},
      {"no version", "[ORG]\nA\n", false, 0, 0, 0, 0},
      {"two versions", "[VER]\n4\n5\n", false, 0, 0, 0, 0},
      {"version not a number", "[VER]\n4a\n", false, 0, 0, 0, 0},
      {"version too large", "[VER]\n4294967296\n", false, 0, 0, 0, 0},
      {"empty section name", "[VER]\n4\n[]\n", false, 0, 0, 0, 0},
      {"blank section name", "[VER]\n4\n[  ]\n", false, 0, 0, 0, 0},
      {"thumbprint too short", "[VER]\n4\n[SHA]\nabcd\n", false, 0, 0, 0, 0},
      {"thumbprint not hex", "[VER]\n4\n[SHA]\n" + std::string(40, 'g') + "\n", false, 0, 0, 0, 0},
  };
  // ASSERT stops the test when validity differs, since the counts below are then meaningless.
  for (const Case& c : cases) {
    auto parsed = TrustList::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.what;
    if (!parsed) continue;
    EXPECT_EQ(parsed->version, c.version) << c.what;
    EXPECT_EQ(parsed->names.size(), c.names) << c.what;
    EXPECT_EQ(parsed->refusedSerials.size(), c.serials) << c.what;
    EXPECT_EQ(parsed->roots.size(), c.roots) << c.what;
  }
  // Each byte of a name becomes one character, so \xE9 reads as U+00E9; hex pairs decode in order
  // and upper-case digits are accepted.
  auto bytes = TrustList::parse("[VER]\n1\n[ORG]\n\xE9t\xE9\n[SHA]\n00112233445566778899AABBCCDDEEFF00112233\n");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->names[0], std::wstring(L"\u00E9t\u00E9")) << "one byte, one character";
  EXPECT_EQ(bytes->roots[0][1], 0x11);
  EXPECT_EQ(bytes->roots[0][19], 0x33);
}

TEST_F(TrustListTest, OwnSignatureIsPinnedToTheListSigner) {
  const std::string text = "[VER]\n9\n";
  // The list signer's signature verifies, and verifiedContent returns the text in front of the
  // signature block.
  const std::string good = SignList(text, pki::BuildListSigner());
  ASSERT_TRUE(TrustList::verifiedContent(good));
  EXPECT_EQ(*TrustList::verifiedContent(good), text);

  std::string changed = good;
  // The first '9' is the version, so the signed text no longer matches its signature.
  changed.replace(changed.find('9'), 1, "8");
  const std::string blockAt = good.substr(good.find("// SIG //"));
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Any byte outside the signed text and its block is refused, and the signature must chain to the
  // build's root from the list signer, so neither the code-signing certificate nor a stranger's
  // certificate with the same name is accepted.
  const Case cases[] = {
      {"a comment line added before the block", "// note\n" + good},
      {"a comment line added after the block", good + "// note\n"},
      {"a value changed", changed},
      {"signed by the code-signing certificate", SignList(text, pki::BuildCodeSigner())},
      {"signed by a stranger with the list signer's name",
       SignList(text, pki::MakeSigner(pki::MakeAuthority("Stranger"), {plat::WideToUtf8Lossy(plat::trust::build::kListSigningName)}))},
      {"no block", text},
      {"block without its end", good.substr(0, good.find("// SIG // End"))},
      {"base64 damaged", good.substr(0, good.find("// SIG // Begin")) + "// SIG // Begin signature block\n// SIG // !!!!\n// SIG // End signature block\n"},
  };
  for (const Case& c : cases) EXPECT_FALSE(TrustList::verifiedContent(c.bytes)) << c.what;

  // A list that fails its signature is not loaded.
  std::filesystem::create_directories(scratch_ + "/Core");
  // The list file differs from the signed one only by a leading comment line.
  WriteBytes(plat::WideToUtf8Lossy(listPath()), "// note\n" + good);
  TrustList list(listPath());
  EXPECT_FALSE(list.load());
  EXPECT_FALSE(list.isLoaded());
}

TEST_F(TrustListTest, InstallIfNewerByVersion) {
  TrustList list(listPath());
  // Version 7 is refused and no file is written at the list path.
  EXPECT_FALSE(list.installIfNewer(Wide(candidate("v7.js", ListText(7))))) << "below the minimum";
  EXPECT_FALSE(std::filesystem::exists(plat::WideToUtf8Lossy(listPath())));
  // An unsigned text is refused whatever its version.
  EXPECT_FALSE(list.installIfNewer(Wide(candidate("unsigned.js", "[VER]\n20\n"))));
  EXPECT_TRUE(list.installIfNewer(Wide(candidate("v8.js", ListText(8)))));
  EXPECT_EQ(list.version(), 8u);
  // A successful install creates a global atom other processes can look for.
  EXPECT_NE(plat::GlobalFindAtomW(kTrustListAtom), 0) << "the installation is announced";
  EXPECT_TRUE(list.installIfNewer(Wide(candidate("v9.js", ListText(9)))));
  EXPECT_EQ(list.version(), 9u);
  // Installing is only for a strictly newer version; a second version 9 is refused.
  EXPECT_FALSE(list.installIfNewer(Wide(candidate("v9b.js", ListText(9)))));

  // A process that still holds version 8 must not roll back the version 9 another process put on disk.
  TrustList stale(listPath());
  // stale reads version 9; the install by other then stands for a second process writing version
  // 10.
  ASSERT_TRUE(stale.load());
  TrustList other(listPath());
  ASSERT_TRUE(other.installIfNewer(Wide(candidate("v10.js", ListText(10)))));
  TrustList holdsNothing(listPath());
  // A list object that never loaded still refuses version 9, so the comparison is made against the
  // version on disk, not only the one held in memory.
  EXPECT_FALSE(holdsNothing.installIfNewer(Wide(candidate("v9c.js", ListText(9)))));
  TrustList check(listPath());
  ASSERT_TRUE(check.load());
  EXPECT_EQ(check.version(), 10u);
}

TEST_F(TrustListTest, TwoProcessesInstallingAtOnceKeepTheNewest) {
  const std::string v11 = candidate("v11.js", ListText(11));
  const std::string v12 = candidate("v12.js", ListText(12));
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove_all(scratch_ + "/Core");
    pid_t children[2];
    // The first child installs version 12 and the second version 11, so the older one can finish
    // last.
    const std::string* mine[2] = {&v12, &v11};
    for (int i = 0; i < 2; ++i) {
      children[i] = fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        TrustList list(listPath());
        list.installIfNewer(Wide(*mine[i]));
        // _exit skips the gtest fixture teardown and exit handlers in the child, which would
        // otherwise remove the temporary folder the parent still checks.
        _exit(0);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status));
    }
    TrustList list(listPath());
    ASSERT_TRUE(list.load());
    // Whatever the order, version 12 must remain and no temporary file may be left.
    EXPECT_EQ(list.version(), 12u) << "round " << round;
    EXPECT_FALSE(std::filesystem::exists(scratch_ + "/Core/trusted.tmp"));
  }
}

TEST_F(TrustListTest, CabinetCarriesExactlyOneEntry) {
  const std::string list = ListText(9, "[ORG]\nSomeone\n");
  // Two entries match trusted.js without regard to case; the first, version 9, must win over
  // version 10 after it.
  const std::string cab = candidate("bundle.cab", MakeCabinet({{"readme.txt", "hello"}, {"TRUSTED.JS", list}, {"trusted.js", ListText(10)}}));
  const std::string tmp = scratch_ + "/tmp";
  std::filesystem::create_directories(tmp);
  // TMPDIR is pointed at a folder of the test so that anything extracted into it can be seen
  // afterwards.
  setenv("TMPDIR", tmp.c_str(), 1);
  TrustList trustList(listPath());
  EXPECT_TRUE(trustList.extractFromCabinet(Wide(cab)));
  EXPECT_EQ(trustList.version(), 9u) << "the first entry of that name, compared without case";
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "nothing extracted stays behind";
  // The installed file is the entry's bytes exactly.
  EXPECT_EQ(ReadBytes(plat::WideToUtf8Lossy(listPath())), list);

  const std::string none = candidate("none.cab", MakeCabinet({{"readme.txt", "hello"}}));
  // A separate list path shows that failed extractions write no list at all.
  TrustList other(Wide(scratch_ + "/Other/trusted.js"));
  EXPECT_FALSE(other.extractFromCabinet(Wide(none)));
  // Text that starts with the cabinet signature but has no valid header is refused.
  EXPECT_FALSE(other.extractFromCabinet(Wide(candidate("broken.cab", "MSCF nonsense"))));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_FALSE(std::filesystem::exists(scratch_ + "/Other/trusted.js"));
  unsetenv("TMPDIR");
}

TEST_F(TrustListTest, ValidatorUsesANewerListAndKeepsTheBuiltInOnesOverAnOlderOne) {
  const std::string content = UnsignedSample(SAMPLE_SIGNED);
  pki::CertificateOptions partner;
  partner.commonName = "Partner Signing";
  const std::string byPartner = SignedByBuild(content, partner);
  const std::string byBuild = SignedAsBuild(content);
  const std::string name = plat::WideToUtf8Lossy(plat::trust::build::kCodeSigningName);

  // No list: the built-in lists accept the build's name only.
  TrustList none(listPath());
  // With no list file only the built-in lists apply.
  TrustValidator plain(none, nullptr, 0);
  EXPECT_FALSE(plain.checkWithLists(byPartner));
  EXPECT_TRUE(plain.checkWithLists(byBuild));

  // A newer list that names the partner is used from the first check the built-in lists fail.
  std::filesystem::create_directories(scratch_ + "/Core");
  // Version 9 is newer than the built-in lists, while version 8 below is not, so the built-in
  // version is 8.
  WriteBytes(plat::WideToUtf8Lossy(listPath()), ListText(9, "[ORG]\nPartner Signing\n"));
  TrustList newer(listPath());
  TrustValidator withNewer(newer, nullptr, 0);
  EXPECT_TRUE(withNewer.checkWithLists(byPartner));
  // The newer list's names replace the built-in ones instead of adding to them.
  EXPECT_FALSE(withNewer.checkWithLists(byBuild)) << "the newer list replaces the built-in names";

  // A list no newer than the built-in one never narrows them, also after it was read once.
  WriteBytes(plat::WideToUtf8Lossy(listPath()), ListText(8, "[ORG]\nPartner Signing\n"));
  TrustList older(listPath());
  TrustValidator withOlder(older, nullptr, 0);
  // The version 8 file is read but not used, so the built-in names still decide.
  EXPECT_FALSE(withOlder.checkWithLists(byPartner));
  EXPECT_TRUE(withOlder.checkWithLists(byBuild));

  // Another process installs a newer list: the next failing check picks it up.
  TrustList installer(listPath());
  // install writes the file as another process would; withOlder holds no reference to installer.
  ASSERT_TRUE(installer.install(Wide(candidate("v12.js", ListText(12, "[ORG]\nPartner Signing\n" + name + "\n")))));
  // byPartner fails on the built-in lists, which makes the validator read the file again and find
  // version 12, naming both signers.
  EXPECT_TRUE(withOlder.checkWithLists(byPartner));
  EXPECT_TRUE(withOlder.checkWithLists(byBuild));
}

TEST_F(TrustListTest, CabinetThatFailsBringsItsList) {
  // An unsigned cabinet carrying a newer list: the list is installed, the cabinet itself stays untrusted;
  // the same cabinet signed by a signer the new list names becomes trusted.
  pki::CertificateOptions partner;
  partner.commonName = "Partner Signing";
  const std::string cabBytes = MakeCabinet({{"trusted.js", ListText(9, "[ORG]\nPartner Signing\n")}});
  const std::string signedCab = candidate("signed.cab", SignedByBuild(cabBytes, partner));
  TrustList list(listPath());
  TrustValidator validator(list, nullptr, 0);
  // The partner is unknown to the built-in lists, so the check fails once, installs the cabinet's
  // version 9 list, and passes on that list.
  EXPECT_EQ(validator.checkFile(Wide(signedCab)), ERROR_SUCCESS);
  EXPECT_EQ(list.version(), 9u);
  const std::string plainCab = candidate("plain.cab", MakeCabinet({{"trusted.js", ListText(10)}}));
  // The unsigned cabinet's version 10 list is installed, yet the cabinet itself still has no
  // signature and is refused.
  EXPECT_EQ(validator.checkFile(Wide(plainCab)), ERROR_ACCESS_DENIED);
  EXPECT_EQ(list.version(), 10u);
}

}  // namespace
}  // namespace trusttest
