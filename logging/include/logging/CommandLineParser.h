// The option parser shared by the host program and the registration tool: -name, -name=value, /name,
// /name=value; names compared exactly. On Linux programs pass their arguments without the program path
// (an absolute path begins with "/", which this grammar would read as an option).
// Threads: a parser is used by one thread at a time; its option table is read-only.
#pragma once
#include <string>
#include <vector>

namespace Fendral {

struct CommandLineOption {
  const wchar_t* name;  // texts must outlive the parser
  const wchar_t* help;
};

class CommandLineParser {
 public:
  explicit CommandLineParser(std::vector<CommandLineOption> accepted);

  // True when every token was handled; false at the first option the table does not hold (entries parsed
  // before it stay). Tokens without '-' or '/' are skipped.
  bool parse(int argc, const wchar_t* const* argv);
  bool hasOption(const std::wstring& name) const;
  // The first given value of the option; empty when it was not given.
  std::wstring getOption(const std::wstring& name) const;
  // One line per accepted option: name, " - ", help, newline.
  std::wstring usageText() const;

 private:
  struct Parsed {
    const wchar_t* name;
    std::wstring value;
  };
  std::vector<CommandLineOption> accepted_;
  std::vector<Parsed> parsed_;
};

}  // namespace Fendral
