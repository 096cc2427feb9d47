// lumeris-etwdump: prints a trace file as text lines, and starts or stops a product's trace session the way the
// product's trace controller does (session name, GUID and trace file from the product's settings). --help says more.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "logging/ETWEventRecord.h"
#include "logging/ETWLogging.h"
#include "platform/Etw.h"
#include "platform/FullPath.h"
#include "platform/SystemMessages.h"
#include "platform/Text.h"

namespace {

std::string U8(const std::wstring& s) { return plat::WideToUtf8Lossy(s); }

// A path of the product's settings as the file system names it ("\" written by the settings is a separator).
std::string PathText(const std::wstring& path) { return U8(plat::GetFullPathNameW(path).value_or(path)); }

constexpr char kUsage[] =
    "usage: lumeris-etwdump FILE\n"
    "       lumeris-etwdump start [PRODUCT] [LEVEL]\n"
    "       lumeris-etwdump stop [PRODUCT]\n"
    "       lumeris-etwdump --help\n";

constexpr char kHelp[] =
    "Prints a trace file of the programs' ETW logger as text, one line an event:\n"
    "  time level pid tid program source(line) function [module version] application: message\n"
    "\n"
    "start  starts the product's trace session and enables its provider, then prints the trace file's path.\n"
    "       PRODUCT defaults to Wevra. LEVEL is the lowest level that is traced (default 3):\n"
    "         1 Normal, 2 Warning, 3 Information, 4 Error, 5 Critical\n"
    "       so level 4 traces errors and critical failures only; Information lines are always traced.\n"
    "stop   stops the product's trace session; the trace file stays.\n"
    "\n"
    "Settings come from the registry store under the machine root (LUMERIS_ROOT, default /var/lib/lumeris):\n"
    "HKLM \"SOFTWARE\\Tavrix.logging\\<PRODUCT>\". The trace file lies under ProgramData\n"
    "(<root>/programdata/Tavrix/TVXLOGS/ETW/tvxlogs.etl by default).\n"
    "Exit code 0 on success, 1 on failure (the reason is printed), 2 on bad arguments.\n";

// Prints UTC with milliseconds and drops finer digits: for unix100ns 12345678, seconds is 1 and
// milliseconds is (12345678 / 10000) % 1000 = 234.
std::string TimeText(std::int64_t fileTime) {
  // Subtracting the offset makes the count relative to the Unix epoch in 100-ns units, which the
  // time_t seconds below need.
  const std::int64_t unix100ns = fileTime - 116444736000000000LL;
  const std::time_t seconds = static_cast<std::time_t>(unix100ns / 10000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((unix100ns / 10000) % 1000));
  return buf;
}

// Levels 1 to 5 index kNames from zero, matching the numbering in kHelp; any other value prints
// Level?.
const char* LevelText(int level) {
  static const char* const kNames[] = {"Normal", "Warning", "Information", "Error", "Critical"};
  return level >= 1 && level <= 5 ? kNames[level - 1] : "Level?";
}

// Returns 1 only when the file cannot be read as a trace; otherwise it prints one line per record
// and returns 0, even for records that are not logger events.
int Dump(const std::wstring& path) {
  auto records = plat::ReadTraceFile(path);
  if (!records) {
    std::fprintf(stderr, "lumeris-etwdump: %s is no trace file (missing, unreadable or of another format)\n",
                 U8(path).c_str());
    return 1;
  }
  for (const auto& r : *records) {
    const std::string when = TimeText(r.header.TimeStamp);
    // Parsing is tried only for the logger's event class GUID with exactly two fields: the event
    // record first, then the message bytes.
    auto parsed = r.header.Guid == ETWLogging::CETWLogging::kEventClassGuid && r.fields.size() == 2
                      ? ETWLogging::internal::ParseEventRecord(r.fields[0])
                      : std::nullopt;
    // Other records, and those whose first field does not parse, still get a line with the
    // header's level, ids, GUID and field count.
    if (!parsed) {
      std::printf("%s %s pid=%u tid=%u class=%s fields=%zu\n", when.c_str(), LevelText(r.header.Class.Level),
                  r.header.ProcessId, r.header.ThreadId, U8(plat::GuidToString(r.header.Guid)).c_str(), r.fields.size());
      continue;
    }
    const auto& e = parsed->first;
    // The message field is copied byte for byte, and trailing NULs are stripped so the text ends
    // cleanly before the newline.
    std::string message(r.fields[1].begin(), r.fields[1].end());
    while (!message.empty() && message.back() == '\0') message.pop_back();
    // The process and thread ids here come from the parsed event record, not from the trace header
    // used in the fallback line.
    std::printf("%s %s pid=%u tid=%u %s %s(%d) %s [%s %s] %s: %s\n", when.c_str(), LevelText(r.header.Class.Level),
                e.processId, e.threadId, U8(e.exeName).c_str(), U8(e.file).c_str(), e.line, U8(e.function).c_str(),
                U8(e.moduleFileName).c_str(), U8(e.moduleVersion).c_str(), U8(e.appName).c_str(), message.c_str());
  }
  return 0;
}

// Settings are loaded first: stop needs only the session name, while start also uses the session
// GUID, trace file and provider GUID.
int Control(bool start, const std::wstring& product, unsigned level) {
  ETWLogging::internal::ETWAppProperties props;
  if (!props.Load(product.c_str())) {
    std::fprintf(stderr, "lumeris-etwdump: no tracing settings for %s\n", U8(product).c_str());
    return 1;
  }
  if (!start) {
    const ULONG rc = plat::StopTraceW(props.sessionName.c_str());
    if (rc != 0)
      std::fprintf(stderr, "lumeris-etwdump: cannot stop the trace session %s: %s\n", U8(props.sessionName).c_str(),
                   plat::ErrorDescription(rc).c_str());
    // A nonzero status is described by ErrorDescription and gives exit 1.
    return rc == 0 ? 0 : 1;
  }
  plat::TRACEHANDLE session = 0;
  ULONG rc = plat::StartTraceW(&session, props.sessionName.c_str(), props.sessionGuid, props.etlFile);
  // The provider is enabled only after the session has started, with level as its threshold;
  // either failure gives exit 1 and names the trace file.
  if (rc == 0) rc = plat::EnableTrace(1, 0, level, &props.providerGuid, session);
  if (rc != 0) {
    std::fprintf(stderr, "lumeris-etwdump: cannot start the trace session %s (trace file %s): %s\n",
                 U8(props.sessionName).c_str(), PathText(props.etlFile).c_str(), plat::ErrorDescription(rc).c_str());
    return 1;
  }
  // On success only the full path is printed, so a script can capture it.
  std::printf("%s\n", PathText(props.etlFile).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // --help and -h are honoured whatever follows them.
  if (command == "--help" || command == "-h") {
    std::printf("%s\n%s", kUsage, kHelp);
    return 0;
  }
  const bool control = command == "start" || command == "stop";
  // Allowed counts: start up to 4 (product and level), stop up to 3, a dump exactly 2; for example
  // "lumeris-etwdump a.etl b" has argc 3 and exits 2, and no arguments at all also exits 2.
  if (argc < 2 || argc > (command == "start" ? 4 : control ? 3 : 2)) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  // The product is argv[2] when given and Wevra otherwise; a dump never reaches argc 3, so this
  // does not affect it.
  const std::wstring product = argc > 2 ? plat::Utf8ToWideLossy(argv[2]) : L"Wevra";
  if (command == "start") {
    unsigned level = 3;
    if (argc > 3) {
      const std::string text = argv[3];
      // Exactly one digit from 1 to 5 is accepted, so "10" or "03" is rejected with exit 2.
      if (text.size() != 1 || text[0] < '1' || text[0] > '5') {
        std::fprintf(stderr, "lumeris-etwdump: LEVEL is a number from 1 to 5, not '%s'\n%s", text.c_str(), kUsage);
        return 2;
      }
      level = static_cast<unsigned>(text[0] - '0');
    }
    return Control(true, product, level);
  }
  if (command == "stop") return Control(false, product, 0);
  // Any other first argument is a trace file path; a file named start or stop must be given with a
  // directory, such as ./start.
  return Dump(plat::Utf8ToWideLossy(command));
}
