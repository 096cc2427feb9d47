// CefCommandLine.
#include "cef/cef_command_line.h"

namespace {
// Folds only ASCII A–Z to lower case by adding 32. Every other byte passes through, UTF-8
// sequences included, so switch names match case-insensitively in ASCII only.
std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}
// Removes at most two leading dashes, so "--foo" and "-foo" both give "foo" while "---foo" gives
// "-foo".
std::string StripDashes(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && i < 2 && s[i] == '-') ++i;
  return s.substr(i);
}
}  // namespace

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() {
  CefRefPtr<CefCommandLine> line(new CefCommandLine());
  // Element 0 is the program slot, and every lookup starts at index 1, so an empty first element
  // keeps appended switches out of it.
  line->argv_.emplace_back();
  return line;
}

void CefCommandLine::InitFromArgv(int argc, const char* const* argv) {
  argv_.clear();
  // Null entries become empty strings, so the vector always holds argc elements.
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i] ? argv[i] : "");
  // With argc 0 an empty program slot is still added, so index 0 can never hold a switch.
  if (argv_.empty()) argv_.emplace_back();
}

void CefCommandLine::AppendSwitch(const CefString& name) {
  const std::string text = name.ToString();
  if (text.empty()) return;
  // Text that already starts with a dash is kept as it is; "foo" becomes "--foo".
  argv_.emplace_back(text[0] == '-' ? text : "--" + text);
}

void CefCommandLine::AppendSwitchWithValue(const CefString& name, const CefString& value) {
  const std::string text = name.ToString();
  if (text.empty()) return;
  // For example, name "port" and value "8080" give "--port=8080"; an empty value still leaves the
  // trailing "=".
  argv_.emplace_back((text[0] == '-' ? text : "--" + text) + "=" + value.ToString());
}

// The argument is stored unchanged; if it starts with '-', HasSwitch and GetSwitchValue will later
// read it as a switch.
void CefCommandLine::AppendArgument(const CefString& argument) { argv_.push_back(argument); }

bool CefCommandLine::SplitSwitch(const std::string& arg, std::string& name, std::string& value) {
  // Rejects one-character arguments, arguments that do not start with a dash, and the bare "--".
  if (arg.size() < 2 || arg[0] != '-' || arg == "--") return false;
  const std::string body = StripDashes(arg);
  const auto eq = body.find('=');
  // Only the name is lower-cased, and the split is at the first '=': "--Proxy=A=B" gives name
  // "proxy" and value "A=B".
  name = LowerAscii(body.substr(0, eq));
  value = eq == std::string::npos ? std::string() : body.substr(eq + 1);
  // "--=x" leaves an empty name, so it counts as no switch.
  return !name.empty();
}

bool CefCommandLine::HasSwitch(const CefString& name) const {
  const std::string wanted = LowerAscii(StripDashes(name.ToString()));
  std::string n;
  std::string v;
  for (std::size_t i = 1; i < argv_.size(); ++i) {
    if (SplitSwitch(argv_[i].ToString(), n, v) && n == wanted) return true;
  }
  return false;
}

CefString CefCommandLine::GetSwitchValue(const CefString& name) const {
  const std::string wanted = LowerAscii(StripDashes(name.ToString()));
  std::string n;
  std::string v;
  CefString found;
  for (std::size_t i = 1; i < argv_.size(); ++i) {
    // There is no early exit, so the last match wins: "--a=1 --a=2" gives "2". A match without '='
    // gives an empty value.
    if (SplitSwitch(argv_[i].ToString(), n, v) && n == wanted) found = v;
  }
  return found;
}
