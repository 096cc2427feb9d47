// Option grammar: one prefix character, name up to the first '=', value after it.
#include "logging/CommandLineParser.h"

#include <cwchar>

namespace Fendral {

CommandLineParser::CommandLineParser(std::vector<CommandLineOption> accepted) : accepted_(std::move(accepted)) {}

// Each argument is first copied into a token list, and a null argv entry becomes an empty token.
// Tokens that are empty or do not start with '-' or '/' are skipped, so positional arguments never
// fail the parse.
bool CommandLineParser::parse(int argc, const wchar_t* const* argv) {
  std::vector<std::wstring> tokens;
  for (int i = 0; i < argc; ++i) tokens.emplace_back(argv[i] ? argv[i] : L"");
  for (const std::wstring& token : tokens) {
    if (token.empty() || (token[0] != L'-' && token[0] != L'/')) continue;
    const std::size_t eq = token.find(L'=');
    std::wstring name;
    std::wstring value;
    if (eq == std::wstring::npos) {
      name = token.substr(1);
    } else {
      // For "-level=3", eq is 6, so name takes the five characters "level" from index 1 and value
      // is "3". "-level" without '=' leaves value empty.
      name = token.substr(1, eq - 1);
      value = token.substr(eq + 1);
    }
    const CommandLineOption* match = nullptr;
    for (const CommandLineOption& option : accepted_) {
      if (option.name != nullptr && name == option.name) {
        match = &option;
        break;
      }
    }
    // An unknown name ends the parse with false, but the options accepted before it stay in
    // parsed_.
    if (match == nullptr) return false;
    // Repeated options are all stored, so hasOption and getOption see the first occurrence in
    // command-line order.
    parsed_.push_back({match->name, std::move(value)});
  }
  return true;
}

bool CommandLineParser::hasOption(const std::wstring& name) const {
  for (const Parsed& p : parsed_)
    if (name == p.name) return true;
  return false;
}

// An absent option and one given without a value both return an empty string; hasOption tells them
// apart.
std::wstring CommandLineParser::getOption(const std::wstring& name) const {
  for (const Parsed& p : parsed_)
    if (name == p.name) return p.value;
  return std::wstring();
}

std::wstring CommandLineParser::usageText() const {
  std::wstring out;
  for (const CommandLineOption& option : accepted_) {
    out += option.name ? option.name : L"";
    out += L" - ";
    out += option.help ? option.help : L"";
    out += L"\n";
  }
  return out;
}

}  // namespace Fendral
