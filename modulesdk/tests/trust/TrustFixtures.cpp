// Shared fixtures of the trust tests.
#include "TrustFixtures.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <openssl/evp.h>

#include "platform/Trust.h"
#include "platform/Text.h"

namespace trusttest {

// Turns UTF-8 test paths into the wide strings the platform calls take.
std::wstring Wide(const std::string& s) { return plat::Utf8ToWideLossy(s); }

void ReplaceFile(const std::string& path, const std::string& bytes) {
  // The bytes go to a sibling file first; rename then swaps it in under the final name in one
  // step, so a reader sees either the old file or the whole new one.
  const std::string temporary = path + ".new";
  WriteBytes(temporary, bytes);
  std::rename(temporary.c_str(), path.c_str());
}

// Signatures are removed so that each test can sign the same code as it needs.
std::string UnsignedSample(const char* builtPath) { return plat::trust::UnsignedContent(ReadBytes(builtPath)); }

std::string SignList(const std::string& text, const pki::KeyPair& signer) {
  // The build's authority goes in as the chain, so the list verifies up to the build's root.
  auto bytes = plat::trust::SignBytes(text, signer.certificatePem, signer.privateKeyPem, {pki::BuildAuthorityPem()});
  EXPECT_TRUE(bytes);
  // The failure is already recorded above; returning the bare text gives a list that fails any
  // signature check.
  if (!bytes) return text;
  // SignBytes returns the text, then the DER signature, then a trailer of kTrailerSize bytes; the
  // DER is what lies between them.
  const std::string der = bytes->substr(text.size(), bytes->size() - text.size() - plat::trust::kTrailerSize);
  // Four characters per three bytes, rounded up, plus one for the terminating zero EVP_EncodeBlock
  // writes: 100 DER bytes give 4 * 34 + 1 = 137, and n = 136 are kept.
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  base64.resize(static_cast<std::size_t>(n));
  std::string out = text + "// SIG // Begin signature block\r\n";
  // Wrapped at 64 characters per line, so 136 characters give lines of 64, 64 and 8.
  for (std::size_t i = 0; i < base64.size(); i += 64) out += "// SIG // " + base64.substr(i, 64) + "\r\n";
  out += "// SIG // End signature block\r\n";
  return out;
}

std::string ListText(unsigned version, const std::string& extraLines) {
  return SignList("// trust list\r\n[VER]\r\n" + std::to_string(version) + "\r\n" + extraLines, pki::BuildListSigner());
}

namespace {
// Cabinet fields are little-endian, low byte first.
void Put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string MakeCabinet(const std::vector<std::pair<std::string, std::string>>& entries) {
  // One folder, no compression, data blocks of at most 32 KiB, no checksums.
  std::string data;
  // All entries share one folder, so their data is concatenated and each file record holds its
  // offset into it.
  for (const auto& e : entries) data += e.second;
  std::vector<std::string> blocks;
  // 70000 bytes give blocks of 32768, 32768 and 4464, each fitting the 16-bit size fields.
  for (std::size_t i = 0; i < data.size(); i += 32768) blocks.push_back(data.substr(i, 32768));
  // Without data one empty block is still written, so the folder has a block to name.
  if (blocks.empty()) blocks.emplace_back();
  std::string files;
  std::uint32_t offset = 0;
  // File record: size, offset in the folder, folder index, date, time, attributes, then the
  // zero-terminated name.
  for (const auto& e : entries) {
    Put32(files, static_cast<std::uint32_t>(e.second.size()));
    Put32(files, offset);
    Put16(files, 0);       // folder 0
    Put16(files, 0x5A21);  // date
    Put16(files, 0x6000);  // time
    Put16(files, 0x20);    // archive
    files += e.first;
    files.push_back('\0');
    offset += static_cast<std::uint32_t>(e.second.size());
  }
  // A fixed 36-byte header and one 8-byte folder record come before the file records, which
  // precede the data blocks.
  const std::uint32_t headerSize = 36;
  const std::uint32_t folderSize = 8;
  const std::uint32_t filesOffset = headerSize + folderSize;
  const std::uint32_t dataOffset = filesOffset + static_cast<std::uint32_t>(files.size());
  std::string blockBytes;
  for (const auto& b : blocks) {
    // Data block: a zero checksum, then equal compressed and uncompressed sizes, since nothing is
    // compressed.
    Put32(blockBytes, 0);
    Put16(blockBytes, static_cast<std::uint16_t>(b.size()));
    Put16(blockBytes, static_cast<std::uint16_t>(b.size()));
    blockBytes += b;
  }
  std::string cab = "MSCF";
  Put32(cab, 0);
  // The total size of the cabinet, followed by the offset of the first file record.
  Put32(cab, dataOffset + static_cast<std::uint32_t>(blockBytes.size()));
  Put32(cab, 0);
  Put32(cab, filesOffset);
  Put32(cab, 0);
  cab.push_back(3);
  cab.push_back(1);
  Put16(cab, 1);
  Put16(cab, static_cast<std::uint16_t>(entries.size()));
  Put16(cab, 0);
  Put16(cab, 0x1234);
  Put16(cab, 0);
  // The folder record: where its data starts, how many blocks it has, and compression type 0.
  Put32(cab, dataOffset);
  Put16(cab, static_cast<std::uint16_t>(blocks.size()));
  Put16(cab, 0);
  return cab + files + blockBytes;
}

void TrustTest::SetUp() {
  // mkdtemp creates the folder under a unique name, so separate tests never share files.
  char tmpl[] = "/tmp/lumeris-trust-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = std::string(tmpl) + "/root";
  scratch_ = std::string(tmpl) + "/scratch";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(scratch_);
  // A previous LUMERIS_ROOT is kept for TearDown to restore; if there was none, TearDown unsets
  // it.
  if (const char* old = getenv("LUMERIS_ROOT")) saved_ = old, hadSaved_ = true;
  setenv("LUMERIS_ROOT", root_.c_str(), 1);
}

void TrustTest::TearDown() {
  if (hadSaved_)
    setenv("LUMERIS_ROOT", saved_.c_str(), 1);
  else
    unsetenv("LUMERIS_ROOT");
  std::error_code ec;
  // The parent of root_ is the mkdtemp folder, so scratch goes with it; errors are ignored so
  // cleanup cannot fail a test.
  std::filesystem::remove_all(std::filesystem::path(root_).parent_path(), ec);
}

}  // namespace trusttest
