// Version blocks: writing and querying, damaged blocks, and the notes of real files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/LastError.h"
#include "platform/VersionBlock.h"

namespace {

// Two translations, each a language and code-page pair, and two strings. A string table is named
// by its pair as eight hex digits, language first, so 0x0409 with 0x04B0 is reached as 040904B0.
std::vector<std::uint8_t> SampleBlock() {
  return plat::BuildVersionBlock({{{0x0409, 0x04B0}, {0x0407, 0x04E4}},
                                  {{L"ProductVersion", L"1.2.3.4"}, {L"FileDescription", L"\u00dcbersicht"}}});
}

TEST(VersionBlock, QueriesFindValuesByPathWithoutRegardToCase) {
  const auto block = SampleBlock();
  EXPECT_EQ(plat::VerQueryString(block, L"\\StringFileInfo\\040904B0\\ProductVersion"), L"1.2.3.4");
  // The hex digits of the table name compare without case, as does the key.
  EXPECT_EQ(plat::VerQueryString(block, L"\\stringfileinfo\\040704e4\\FILEDESCRIPTION"), L"\u00dcbersicht");
  EXPECT_FALSE(plat::VerQueryString(block, L"\\StringFileInfo\\040904B0\\Missing").has_value());
  // The language alone does not pick a table: 04090000 names no translation pair of the block, so
  // the query fails although 0x0409 is present.
  EXPECT_FALSE(plat::VerQueryString(block, L"\\StringFileInfo\\04090000\\ProductVersion").has_value());

  std::span<const std::uint8_t> translation;
  ASSERT_TRUE(plat::VerQueryValueW(block, L"\\VarFileInfo\\Translation", translation));
  // The Translation value holds the pairs in order as little-endian WORDs: 0x0409 becomes 09 04
  // and 0x04B0 becomes B0 04.
  EXPECT_EQ(std::vector<std::uint8_t>(translation.begin(), translation.end()),
            (std::vector<std::uint8_t>{0x09, 0x04, 0xB0, 0x04, 0x07, 0x04, 0xE4, 0x04}));
  std::span<const std::uint8_t> root;
  // The bare root path resolves too.
  EXPECT_TRUE(plat::VerQueryValueW(block, L"\\", root));
}

TEST(VersionBlock, TextStopsAtItsFirstNul) {
  plat::VersionNode root{L"VS_VERSION_INFO", 0, {}, {}};
  // Value bytes are UTF-16LE: 'a', then a NUL code unit, then 'b', so the text read back ends
  // after 'a'.
  root.children.push_back({L"A", 1, {'a', 0, 0, 0, 'b', 0}, {}});
  // Three bytes leave half a code unit after 'x', and that trailing byte adds no character.
  root.children.push_back({L"Odd", 1, {'x', 0, 'y'}, {}});
  const auto block = plat::SerializeVersionNode(root);
  EXPECT_EQ(plat::VerQueryString(block, L"\\A"), L"a");
  EXPECT_EQ(plat::VerQueryString(block, L"\\Odd"), L"x");
}

// Each damage is applied to a copy of a good block; a query must fail or stay inside the block (ASan checks).
TEST(VersionBlock, DamagedLengthsAreRefused) {
  const auto good = SampleBlock();
  // A patch written over a copy of the block: bytes go to offset at, and what labels the failing
  // case.
  struct Damage {
    const char* what;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  const Damage damages[] = {
      {"root longer than the block", 0, {0xFF, 0xFF, 0x00, 0x00}},
      {"root shorter than its header", 0, {0x04, 0x00, 0x00, 0x00}},
      {"root value past the end", 4, {0xFF, 0xFF}},
      {"root key past the end", 8, {0xFF, 0x7F}},
  };
  for (const auto& d : damages) {
    // A fresh copy for each damage keeps the patches from adding up.
    auto block = good;
    std::copy(d.bytes.begin(), d.bytes.end(), block.begin() + static_cast<std::ptrdiff_t>(d.at));
    std::span<const std::uint8_t> v;
    EXPECT_FALSE(plat::VerQueryValueW(block, L"\\StringFileInfo\\040904B0\\ProductVersion", v)) << d.what;
  }
  // Prefixes of 0, 7, 14, ... bytes are all shorter than the whole block, since cut stays below
  // its size, so each must be refused.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    std::span<const std::uint8_t> v;
    EXPECT_FALSE(plat::VerQueryValueW(std::span(good).first(cut), L"\\VarFileInfo\\Translation", v)) << cut;
  }
}

// /proc/self/exe links to the running test binary.
std::wstring SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").wstring(); }

TEST(VersionBlock, OurOwnBinaryCarriesTheBlockTheBuildWrote) {
  const std::wstring self = SelfPath();
  // A size of 0 would mean no block. The block is then read into a buffer of exactly this size.
  const DWORD size = plat::GetFileVersionInfoSizeW(self);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> block(size);
  ASSERT_EQ(plat::GetFileVersionInfoW(self, size, block.data()), TRUE);
  const std::wstring table = L"\\StringFileInfo\\040904B0\\";
  EXPECT_EQ(plat::VerQueryString(block, table + L"FileVersion"), L"7.6.5.4");
  EXPECT_EQ(plat::VerQueryString(block, table + L"ProductName"), L"Lumeris");
  EXPECT_EQ(plat::VerQueryString(block, table + L"OriginalFilename"), L"platform_version_tests");
  EXPECT_EQ(plat::VerQueryString(block, table + L"Comments"), L"test binary");
  // ProductVersion is only checked for shape: three dots make four parts.
  const auto product = plat::VerQueryString(block, table + L"ProductVersion");
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(std::count(product->begin(), product->end(), L'.'), 3);

  // A buffer one byte short of the reported size is refused, and the reason lands in the calling
  // thread's last error.
  EXPECT_EQ(plat::GetFileVersionInfoW(self, size - 1, block.data()), FALSE);
  EXPECT_EQ(plat::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(VersionBlock, FilesWithoutABlockHaveNone) {
  // The process id in the name keeps parallel runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vb-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain.txt") << "not an image";
  // Truncated copies of a binary that has a block: the note or the section table is cut off.
  std::ifstream self(std::filesystem::read_symlink("/proc/self/exe"), std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  std::ofstream(dir / "head", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size() / 2));
  std::ofstream(dir / "tiny", std::ios::binary).write(image.data(), 40);

  // 1813 is ERROR_RESOURCE_TYPE_NOT_FOUND. It is expected for a readable file with no block,
  // whether text, a cut image or a real binary such as /bin/sh. A missing file and a directory
  // report their own codes.
  const std::pair<std::filesystem::path, DWORD> cases[] = {
      {dir / "plain.txt", 1813}, {dir / "head", 1813}, {dir / "tiny", 1813},
      {dir / "missing", ERROR_FILE_NOT_FOUND}, {dir, ERROR_ACCESS_DENIED}, {"/bin/sh", 1813},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(plat::GetFileVersionInfoSizeW(path.wstring()), 0u) << path;
    EXPECT_EQ(plat::GetLastError(), error) << path;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
