// Ini readers: the scrambled write/read round trip, the line parser (long lines included), tampered pairs, and
// writes without a loaded file.
#include "logging/IniReader.h"
#include "platform/Files.h"
#include "platform/testing/ScopedTempDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

using Fendral::CObfuscatedIniReader;
using Section = std::map<std::wstring, std::wstring>;

namespace {

// Fixture that gives each test its own temporary folder and a log.ini path inside it. SetUp only
// builds the path and creates no file, so a test starts without one unless it calls Seed or a
// writer writes.
class IniReader : public ::testing::Test {
 protected:
  void SetUp() override { file_ = (std::filesystem::path(dir_) / "log.ini").wstring(); }
  // Returns an empty string when the file cannot be read, so a missing file and an empty one look
  // the same here.
  std::string Contents() { return plat::ReadWholeFile(std::filesystem::path(file_)).value_or(""); }
  // Writes the text in binary mode and replaces any earlier content, so the "\r\n" endings in the
  // parser cases reach the reader unchanged.
  void Seed(const std::string& text) { std::ofstream(std::filesystem::path(file_), std::ios::binary) << text; }
  // temp_ must stay declared before dir_: members are initialised in declaration order, and dir_
  // reads temp_.str().
  plat::testing::ScopedTempDir temp_{"lumeris-inireader"};
  std::string dir_ = temp_.str();
  std::wstring file_;
};

TEST_F(IniReader, WrittenNumbersAndTextsReadBackInANewReader) {
  CObfuscatedIniReader writer;
  // Load fails because the file does not exist yet, but the path is kept, which is why the writes
  // below succeed.
  EXPECT_FALSE(writer.Load(file_.c_str()));  // no file yet, but writable
  ASSERT_TRUE(writer.WriteInt(L"Config", L"Severity", 4));
  ASSERT_TRUE(writer.WriteInt(L"Config", L"Offset", -17));
  ASSERT_TRUE(writer.WriteString(L"Config", L"Path", L"/var/log/gr\u00FC\u00DFe \u65E5\u672C"));
  int v = 0;
  EXPECT_TRUE(writer.GetInt(L"Config", L"Severity", v));
  EXPECT_EQ(v, 4);

  const std::string text = Contents();
  // Each written value gives two lines: a header line named with a leading underscore, 74 hex
  // digits long (8 fixed, then 66), and a data line; the int 4 takes 10 hex digits.
  EXPECT_TRUE(std::regex_search(text, std::regex("\n_Severity=54565247[0-9A-F]{66}\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\nSeverity=[0-9A-F]{10}\n")));

  CObfuscatedIniReader reader;
  ASSERT_TRUE(reader.Load(file_.c_str()));
  std::wstring s;
  EXPECT_TRUE(reader.GetInt(L"Config", L"Severity", v));
  EXPECT_EQ(v, 4);
  // The one-argument form takes section and key joined by a dot.
  EXPECT_TRUE(reader.GetInt(L"Config.Offset", v));
  EXPECT_EQ(v, -17);
  EXPECT_TRUE(reader.GetString(L"Config", L"Path", s));
  EXPECT_EQ(s, L"/var/log/gr\u00FC\u00DFe \u65E5\u672C");  // every byte kept, not one per character
  EXPECT_FALSE(reader.GetInt(L"config", L"Severity", v));  // exact case
  // The header line is not readable as a value under its own underscore name.
  EXPECT_FALSE(reader.GetString(L"Config", L"_Severity", s));
}

TEST_F(IniReader, PlainValuesAreKeptButNotRead) {
  Seed("[Config]\nSeverity=4\n");
  CObfuscatedIniReader reader;
  ASSERT_TRUE(reader.Load(file_.c_str()));
  int v = 0;
  // A plain "4" with no header line is refused by GetInt, although GetSection below still returns
  // the raw pair.
  EXPECT_FALSE(reader.GetInt(L"Config", L"Severity", v));
  Section section;
  ASSERT_TRUE(reader.GetSection(L"Config", section));
  EXPECT_EQ(section, (Section{{L"Severity", L"4"}}));
  EXPECT_FALSE(reader.GetSection(L"Other", section));
}

TEST_F(IniReader, ParserCases) {
  const std::string longValue(3000, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::map<std::wstring, Section> sections;
  } cases[] = {
      {"first of a repeated key wins", "[A]\nk=1\nk=2\n", {{L"A", {{L"k", L"1"}}}}},
      {"lines before any section", "k=1\n[A]\nj=2\n", {{L"", {{L"k", L"1"}}}, {L"A", {{L"j", L"2"}}}}},
      {"comments and blank lines", "  ; c=1\n\n[A]\n;x=2\n\tk = v ; not a comment \n",
       {{L"A", {{L"k", L"v ; not a comment"}}}}},
      {"unclosed header without '=' is ignored", "[A]\n[B\nk=1\n", {{L"A", {{L"k", L"1"}}}}},
      {"empty section name keeps the current one", "[A]\n[  ]\nk=1\n", {{L"A", {{L"k", L"1"}}}}},
      {"value keeps further '='", "[A]\nk = a=b \n", {{L"A", {{L"k", L"a=b"}}}}},
      {"line without '='", "[A]\njust text\n", {}},
      {"CRLF line ends", "[A]\r\nk=1\r\n", {{L"A", {{L"k", L"1"}}}}},
      {"trimmed header", "[ Config ]\nk=1", {{L"Config", {{L"k", L"1"}}}}},
      {"a long line is one entry", "[A]\nk=" + longValue + "\nj=1\n",
       {{L"A", {{L"k", std::wstring(3000, L'x')}, {L"j", L"1"}}}}},
  };
  // Each case replaces the file and uses a fresh reader; the entry count must equal the sum of
  // expected pairs, so stray entries (from "just text" or the second k) fail the case.
  for (const Case& c : cases) {
    Seed(c.text);
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(file_.c_str())) << c.what;
    for (const auto& [name, expected] : c.sections) {
      Section got;
      EXPECT_TRUE(reader.GetSection(name.c_str(), got)) << c.what;
      EXPECT_EQ(got, expected) << c.what;
    }
    // For the long-line case the total is 2 (k with 3000 characters, and j), which shows a long
    // value is neither split nor cut.
    std::size_t total = 0;
    for (const auto& [name, expected] : c.sections) total += expected.size();
    EXPECT_EQ(reader.entryCount(), total) << c.what;
  }
}

// Replaces the value of one line "key=..." in the file.
void Rewrite(std::string& text, const std::string& key, const std::string& value) {
  // The leading "\n" stops "Severity" from matching inside "_Severity="; start skips the newline,
  // the key and the '=', e.g. key "Severity" found at 10 gives start 20.
  const std::size_t at = text.find("\n" + key + "=");
  ASSERT_NE(at, std::string::npos) << key;
  const std::size_t start = at + key.size() + 2;
  text.replace(start, text.find('\n', start) - start, value);
}

// Uses the same offset arithmetic as Rewrite and returns the text between '=' and the next
// newline.
std::string ValueOf(const std::string& text, const std::string& key) {
  const std::size_t start = text.find("\n" + key + "=") + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

TEST_F(IniReader, TamperedPairsStayUnreadable) {
  CObfuscatedIniReader writer;
  writer.Load(file_.c_str());
  ASSERT_TRUE(writer.WriteInt(L"Config", L"Severity", 4));
  const std::string good = Contents();
  const std::string header = ValueOf(good, "_Severity");
  const std::string data = ValueOf(good, "Severity");
  // Replaces the two hex digits of byte index `byte`, e.g. byte 4 covers characters 8 and 9; h is
  // taken by value so header and data stay intact for the other cases.
  auto setHex = [](std::string h, std::size_t byte, const char* hex) { return h.replace(2 * byte, 2, hex); };
  struct Case {
    const char* what;
    std::string header;
    std::string data;
    bool readable = false;
  } cases[] = {
      {"version 2", setHex(header, 4, "02"), data},
      {"fifth field zero", setHex(header, 16, "00"), data},
      {"length 5", setHex(header, 8, "05"), data},
      {"type 2 is not decoded", setHex(header, 12, "02"), data},
      {"digest changed", setHex(header, 20, header.substr(40, 2) == "00" ? "01" : "00"), data},
      {"data changed", header, setHex(data, 0, data.substr(0, 2) == "00" ? "01" : "00")},
      {"data not hexadecimal", header, "ZZ" + data.substr(2)},
      {"data too short", header, data.substr(0, 6)},
      {"header not hexadecimal", header.substr(0, 10) + "G" + header.substr(11), data},
      {"checksum digits are not read", header.substr(0, 72) + "GG", data, true},
  };
  // Every case starts from the good text. The digest and data cases pick 01 or 00 from the current
  // digits, so the byte really changes. Only the last case stays readable: its GG occupies
  // characters 72 and 73, the final byte of the 74-digit header.
  for (const Case& c : cases) {
    std::string text = good;
    Rewrite(text, "_Severity", c.header);
    Rewrite(text, "Severity", c.data);
    Seed(text);
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(file_.c_str()));
    int v = 0;
    EXPECT_EQ(reader.GetInt(L"Config", L"Severity", v), c.readable) << c.what;
  }
  // A header whose text is not 74 characters long is an ordinary entry.
  std::string text = good;
  // Appending "00" makes the header 76 characters long.
  Rewrite(text, "_Severity", header + "00");
  Seed(text);
  CObfuscatedIniReader reader;
  ASSERT_TRUE(reader.Load(file_.c_str()));
  Section section;
  reader.GetSection(L"Config", section);
  // The overlong header stays in the section as a plain pair, and Severity loses its header.
  EXPECT_EQ(section.count(L"_Severity"), 1u);
  int v = 0;
  EXPECT_FALSE(reader.GetInt(L"Config", L"Severity", v));
  // A header without its data entry leaves nothing readable.
  Seed("[Config]\n_Severity=" + header + "\n");
  ASSERT_TRUE(reader.Load(file_.c_str()));
  EXPECT_FALSE(reader.GetInt(L"Config", L"Severity", v));
  // The section is emptied first; false means a well-formed lone header is not kept as a plain
  // pair, unlike the 76-character one above.
  EXPECT_FALSE(reader.GetSection(L"Config", section = {}));
}

TEST_F(IniReader, WritesNeedAFileAndLoadStartsAfresh) {
  CObfuscatedIniReader reader;
  // With no Load yet there is no path, so both writes fail.
  EXPECT_FALSE(reader.WriteString(L"Config", L"k", L"v"));
  EXPECT_FALSE(reader.WriteInt(L"Config", L"k", 1));
  EXPECT_FALSE(reader.Load(L""));
  // The file is still missing, so Load fails but keeps the path that the write below uses.
  ASSERT_FALSE(reader.Load(file_.c_str()));
  EXPECT_FALSE(reader.WriteString(L"Config", L"k", L""));  // nothing to scramble
  ASSERT_TRUE(reader.WriteString(L"Config", L"k", L"v"));
  Seed("[Other]\nx=1\n");
  // Loading again drops the Config entry just written, as the GetString below shows.
  ASSERT_TRUE(reader.Load(file_.c_str()));
  std::wstring s;
  EXPECT_FALSE(reader.GetString(L"Config", L"k", s));
  const std::wstring folder = std::filesystem::path(dir_).wstring();
  EXPECT_FALSE(reader.Load(folder.c_str()));  // a folder cannot be read as a file
}

}  // namespace
