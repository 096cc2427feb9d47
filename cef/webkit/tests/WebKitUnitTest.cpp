// Pieces of the WebKitGTK engine that need no display: stack text, error codes, context-menu labels and ids,
// where the web process extension is found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "stack_text.h"
#include "webkit_internal.h"

namespace {

using cef_internal::StackFrameInfo;

// Each case pairs one stack text with the frames ParseStack should return, in line order. The
// markers "global code", "module code" and "eval code" leave the function empty. A frame with no
// position, such as "[native code]" or a bare address, gets line and column 0. A non-numeric
// position stays part of the script. A line without "@" is read as a script only, and blank lines
// give no frame.
TEST(WebKitStackText, ParsesEachLineInnermostFirst) {
  struct Case {
    const char* text;
    std::vector<StackFrameInfo> frames;
  };
  const Case cases[] = {
      {"boom@http://resources/app.js:12:5", {{"http://resources/app.js", "boom", 12, 5}}},
      // Top-level code has no function name.
      {"global code@http://resources/a.js:3:1", {{"http://resources/a.js", "", 3, 1}}},
      {"module code@https://package/m.js:1:9", {{"https://package/m.js", "", 1, 9}}},
      {"eval code@:1:1", {{"", "", 1, 1}}},
      // A port in the address is not the line.
      {"f@http://127.0.0.1:8080/x.js:4:2", {{"http://127.0.0.1:8080/x.js", "f", 4, 2}}},
      {"forEach@[native code]", {{"", "forEach", 0, 0}}},
      {"g@http://resources/a.js", {{"http://resources/a.js", "g", 0, 0}}},
      {"g@http://resources/a.js:x:2", {{"http://resources/a.js:x:2", "g", 0, 0}}},
      {"http://resources/a.js:7:3", {{"http://resources/a.js", "", 7, 3}}},
      {"inner@a.js:1:2\n\nouter@a.js:3:4\n", {{"a.js", "inner", 1, 2}, {"a.js", "outer", 3, 4}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels every failure in this iteration with the input text, because the checks
    // below compare single fields and would not otherwise show which case failed.
    SCOPED_TRACE(c.text);
    const std::vector<StackFrameInfo> frames = cef_webkit_render::ParseStack(c.text);
    // ASSERT_EQ returns from the whole test on a count mismatch, so the index loop below never
    // reads past the shorter vector.
    ASSERT_EQ(frames.size(), c.frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].script, c.frames[i].script);
      EXPECT_EQ(frames[i].function, c.frames[i].function);
      EXPECT_EQ(frames[i].line, c.frames[i].line);
      EXPECT_EQ(frames[i].column, c.frames[i].column);
    }
  }
}

// Both "cancelled" codes, from WebKit's network domain and from GIO, expect ERR_ABORTED. Codes
// outside the table, such as G_IO_ERROR_NOT_FOUND and G_FILE_ERROR_NOENT, expect the ERR_FAILED
// fallback, as does a null error.
TEST(WebKitErrors, LoadFailuresGetTheEngineCodes) {
  struct Case {
    GQuark domain;
    int code;
    cef_errorcode_t expected;
  };
  const Case cases[] = {
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, ERR_ABORTED},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, ERR_CONNECTION_FAILED},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, ERR_UNKNOWN_URL_SCHEME},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, ERR_FILE_NOT_FOUND},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, ERR_FAILED},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, ERR_ABORTED},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, ERR_NAME_NOT_RESOLVED},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, ERR_SSL_PROTOCOL_ERROR},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, ERR_CONNECTION_REFUSED},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, ERR_TIMED_OUT},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, ERR_ABORTED},
      {G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, ERR_EMPTY_RESPONSE},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, ERR_FAILED},
      {G_FILE_ERROR, G_FILE_ERROR_NOENT, ERR_FAILED},
  };
  for (const Case& c : cases) {
    // The error is owned by this loop body and freed right after the comparison, so each case
    // starts from a fresh GError.
    GError* error = g_error_new_literal(c.domain, c.code, "x");
    // The streamed domain name and code identify the failing case, since this loop has no
    // SCOPED_TRACE.
    EXPECT_EQ(cef_webkit::ErrorCode(error), c.expected) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
  EXPECT_EQ(cef_webkit::ErrorCode(nullptr), ERR_FAILED);
}

// With BAD_IDENTITY and UNKNOWN_CA both set, the expected result is the authority error, so the
// flags are not matched exactly: UNKNOWN_CA takes precedence. Each TunnelFailure value expects a
// code of its own.
TEST(WebKitErrors, CertificateAndTunnelFailuresGetTheirCodes) {
  using lumeris::proxy::TunnelFailure;
  EXPECT_EQ(cef_webkit::CertificateErrorCode(G_TLS_CERTIFICATE_UNKNOWN_CA), ERR_CERT_AUTHORITY_INVALID);
  // The cast is needed because OR-ing two enumerators gives an int in C++, and the function takes
  // GTlsCertificateFlags.
  EXPECT_EQ(cef_webkit::CertificateErrorCode(static_cast<GTlsCertificateFlags>(G_TLS_CERTIFICATE_BAD_IDENTITY |
                                                                               G_TLS_CERTIFICATE_UNKNOWN_CA)),
            ERR_CERT_AUTHORITY_INVALID);
  EXPECT_EQ(cef_webkit::CertificateErrorCode(G_TLS_CERTIFICATE_BAD_IDENTITY), ERR_CERT_COMMON_NAME_INVALID);
  EXPECT_EQ(cef_webkit::CertificateErrorCode(G_TLS_CERTIFICATE_EXPIRED), ERR_CERT_DATE_INVALID);
  EXPECT_EQ(cef_webkit::CertificateErrorCode(G_TLS_CERTIFICATE_REVOKED), ERR_CERT_INVALID);
  EXPECT_EQ(cef_webkit::TunnelErrorCode(TunnelFailure::kNameNotResolved), ERR_NAME_NOT_RESOLVED);
  EXPECT_EQ(cef_webkit::TunnelErrorCode(TunnelFailure::kConnectionRefused), ERR_CONNECTION_REFUSED);
  EXPECT_EQ(cef_webkit::TunnelErrorCode(TunnelFailure::kTimedOut), ERR_CONNECTION_TIMED_OUT);
  EXPECT_EQ(cef_webkit::TunnelErrorCode(TunnelFailure::kUnreachable), ERR_ADDRESS_UNREACHABLE);
  EXPECT_EQ(cef_webkit::TunnelErrorCode(TunnelFailure::kFailed), ERR_CONNECTION_FAILED);
}

// The expected keys show the rules: the host is lowercased, user info, path, query and fragment
// are dropped, and 443 is supplied when an https address has no port. IPv6 brackets are kept, as
// in "[::1]:443", and the http address yields an empty key.
TEST(WebKitErrors, TunnelledAddressesAreKeyedByHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Allowed.Example/a?b#c", "allowed.example:443"},
      {"https://allowed.example:8443/", "allowed.example:8443"},
      {"https://user:pw@host.example:1/", "host.example:1"},
      {"https://[::1]/x", "[::1]:443"},
      {"https://[::1]:9/x", "[::1]:9"},
      {"http://resources/", ""},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(cef_webkit::HostPortOf(url), key) << url;
}

// Navigation and editing actions expect fixed ids from 100 to 116. Other actions expect 200 plus
// the action's enum value, so NO_ACTION, whose value is 0, gives 200.
TEST(WebKitContextMenu, StockItemsGetCefCommandIds) {
  const std::pair<WebKitContextMenuAction, int> cases[] = {
      {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, 100},    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, 101},
      {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, 102},     {WEBKIT_CONTEXT_MENU_ACTION_STOP, 104},
      {WEBKIT_CONTEXT_MENU_ACTION_CUT, 112},        {WEBKIT_CONTEXT_MENU_ACTION_COPY, 113},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE, 114},      {WEBKIT_CONTEXT_MENU_ACTION_DELETE, 115},
      {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, 116},
      {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, 200 + WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
      {WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, 200},
  };
  // Streaming the action prints its integer value, which names the failing case.
  for (const auto& [action, id] : cases) EXPECT_EQ(cef_webkit::StockCommandId(action), id) << action;
}

// GTK marks a mnemonic with "_" and writes a literal underscore as "__". CEF uses "&" and "&&" for
// the same. Each pair is checked in both directions, so "Save & Close" must become "Save && Close"
// and back again.
TEST(WebKitContextMenu, MnemonicsTranslateBothWays) {
  struct Case {
    const char* gtk;
    const char* cef;
  };
  const Case cases[] = {
      {"_Reload", "&Reload"},
      {"Copy _Link", "Copy &Link"},
      {"snake__case", "snake_case"},
      {"Save & Close", "Save && Close"},
      {"Plain", "Plain"},
      {"", ""},
      {"__", "_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cef_webkit::CefLabel(c.gtk), c.cef) << c.gtk;
    EXPECT_EQ(cef_webkit::GtkLabel(c.cef), c.gtk) << c.cef;
  }
  // A null GTK label must give an empty string instead of failing.
  EXPECT_EQ(cef_webkit::CefLabel(nullptr), "");
  // A lone "&" at the end has nothing to mark.
  EXPECT_EQ(cef_webkit::GtkLabel("End&"), "End_");
}

// A throwaway install folder holds a placeholder libcef.so and an empty webkit-extension
// directory. While a library file is set, the build-tree fallback must be ignored, and the folder
// beside the library counts only once the extension .so exists in it. Clearing the library file
// brings back the build tree.
TEST(WebKitExtensionLocation, AnEngineLibraryUsesOnlyTheExtensionBesideIt) {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent runs from sharing one folder.
  const fs::path folder = fs::temp_directory_path() / ("cef-extension-" + std::to_string(getpid()));
  fs::create_directories(folder / "webkit-extension");
  std::ofstream(folder / "libcef.so") << "x";
  const std::string buildTree = (folder / "build-tree").string();
  cef_webkit::UseBuildTreeExtension(buildTree);  // what a test program that links the engine sets
  cef_webkit::SetLibraryFile((folder / "libcef.so").string());
  EXPECT_EQ(cef_webkit::ExtensionDirectory(), "") << "installed without its extension";
  CefSettings settings;
  // Initialize must fail while no extension directory is found, so the engine is never started
  // half-installed.
  EXPECT_FALSE(cef_webkit::TheEngine()->Initialize(CefMainArgs(0, nullptr), settings, nullptr))
      << "the engine does not start without its render side";
  // Creating the extension file is the only change before the next check, so the directory lookup
  // must depend on that file existing.
  std::ofstream(folder / "webkit-extension" / "libcef_webkit_extension.so") << "x";
  EXPECT_EQ(cef_webkit::ExtensionDirectory(), (folder / "webkit-extension").string());
  cef_webkit::SetLibraryFile("");
  EXPECT_EQ(cef_webkit::ExtensionDirectory(), buildTree) << "linked into a program without one beside it";
  // Both settings are reset and the folder removed, so later tests in the same process see no
  // leftover state.
  cef_webkit::UseBuildTreeExtension("");
  fs::remove_all(folder);
}

}  // namespace
