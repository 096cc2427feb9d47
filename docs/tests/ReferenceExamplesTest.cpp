// The worked examples of docs/reference.md, run as a reader runs them: the build installed under a temporary
// machine root, the package made with the documented pamwriter line, the host started with the documented
// command line on a private Xvfb, then every shell example in a shell (with the source files the document
// shows, and LUMERIS_SOURCE naming the source tree) and every page example in a package page, each checked
// against the output the document gives.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/testing/InstalledHost.h"
#include "modulesdk/MessageBusClient.h"
#include "platform/Text.h"
#include "platform/testing/Eventually.h"
#include "platform/testing/ScopedTempDir.h"
#include "platform/window/testing/XServer.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- the document

struct Block {
  std::string info;  // the fence's info string, e.g. "sh example"
  int line = 0;      // where the block starts
  std::string text;
};

struct Document {
  std::vector<Block> blocks;
  std::vector<std::string> indented;  // lines of indented code blocks, without their indent
};

Document ReadDocument(const std::string& path) {
  Document doc;
  std::ifstream in(path);
  std::string line;
  Block* open = nullptr;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.rfind("```", 0) == 0) {
      if (open != nullptr) {
        open = nullptr;
      } else {
        doc.blocks.push_back({line.substr(3), number, {}});
        open = &doc.blocks.back();
      }
    } else if (open != nullptr) {
      open->text += line + "\n";
    } else if (line.rfind("    ", 0) == 0) {
      doc.indented.push_back(line.substr(4));
    }
  }
  return doc;
}

// The first indented command line that begins with prefix.
std::string CommandLine(const Document& doc, const std::string& prefix) {
  for (const auto& l : doc.indented)
    if (l.rfind(prefix, 0) == 0) return l;
  return {};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// "..." in a documented line stands for any text.
bool LineMatches(const std::string& documented, const std::string& actual) {
  std::size_t at = 0;
  std::size_t from = 0;
  bool first = true;
  while (true) {
    const std::size_t dots = documented.find("...", from);
    const std::string piece = documented.substr(from, dots == std::string::npos ? std::string::npos : dots - from);
    if (first) {
      if (actual.compare(0, piece.size(), piece) != 0) return false;
      at = piece.size();
      first = false;
    } else if (dots == std::string::npos) {
      return actual.size() >= at + piece.size() && actual.compare(actual.size() - piece.size(), piece.size(), piece) == 0;
    } else {
      const std::size_t found = actual.find(piece, at);
      if (found == std::string::npos) return false;
      at = found + piece.size();
    }
    if (dots == std::string::npos) return at == actual.size();
    from = dots + 3;
  }
}

std::string MatchFailure(const std::vector<std::string>& documented, const std::vector<std::string>& actual) {
  std::string why;
  if (documented.size() != actual.size())
    why = "documented " + std::to_string(documented.size()) + " lines, got " + std::to_string(actual.size()) + "\n";
  for (std::size_t i = 0; i < std::max(documented.size(), actual.size()); ++i) {
    const std::string d = i < documented.size() ? documented[i] : "<none>";
    const std::string a = i < actual.size() ? actual[i] : "<none>";
    if (i >= documented.size() || i >= actual.size() || !LineMatches(d, a))
      why += "  line " + std::to_string(i + 1) + ": documented " + d + "\n                got " + a + "\n";
  }
  return why;
}

// ---- the page results, as this process's bus client receives them

class PageResults {
 public:
  explicit PageResults(Orvex::MessageBus& bus) {
    EXPECT_EQ(bus.subscribe(kName, [this](std::shared_ptr<Orvex::Message> message) -> std::uint32_t {
      const std::string text = plat::WideToUtf8Lossy(message->getPayload());
      const auto colon = text.find(':');
      std::lock_guard<std::mutex> lock(mutex_);
      if (colon != std::string::npos) shown_[text.substr(0, colon)].push_back(text.substr(colon + 1));
      changed_.notify_all();
      return 0;
    }),
              0u);
  }
  // The lines page `id` showed, once there are count of them (or what there is after the limit).
  std::vector<std::string> Wait(const std::string& id, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return shown_[id].size() >= count; });
    return shown_[id];
  }
  static constexpr const wchar_t* kName = L"Docs.Example.Shown";

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> shown_;
};

// Each page example's show(text) also publishes "N:text", so the test sees what the page shows.
std::string ExamplePage(const std::string& templ, int id, const std::string& example) {
  const std::string reporter = "(function() {\n  var base = show;\n  show = function(text) {\n    base(text);\n"
                               "    UiContainer.publish('Docs.Example.Shown', '" +
                               std::to_string(id) +
                               ":' + String(text), function() {}, function() {});\n  };\n})();\n";
  std::string page = templ;
  const std::string marker = "// example\n";
  const auto at = page.find(marker);
  if (at == std::string::npos) return {};
  page.replace(at, marker.size(), reporter + example);
  return page;
}

class ReferenceExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = ReadDocument(REFERENCE_DOCUMENT);
    ASSERT_FALSE(doc_.blocks.empty()) << REFERENCE_DOCUMENT;
    std::string error;
    xvfb_ = plat::testing::XvfbServer::Start({}, &error);
    ASSERT_TRUE(xvfb_) << error;
    installed_ = hosttest::InstalledRoot::Install(&error);
    ASSERT_TRUE(installed_) << error;
    installed_->ExportToProcess();
    env_ = installed_->Environment();
    for (const auto& e : xvfb_->Environment()) env_.push_back(e);
    const char* path = std::getenv("PATH");
    env_.push_back("PATH=" + installed_->containerFolder() + ":" + installed_->busFolder() + ":" +
                   (path ? path : "/usr/bin:/bin"));
    env_.push_back(std::string("LUMERIS_SOURCE=") + LUMERIS_SOURCE_DIR);
    // A program compiled by an example links the build's bus library, so it takes the build's sanitizer flags.
    env_.push_back(std::string("CXXFLAGS=") + EXAMPLE_CXXFLAGS);
    env_.push_back(std::string("LDFLAGS=") + EXAMPLE_LDFLAGS);
  }

  // Runs text in bash in the work folder; its standard output (the status is -1 after the limit).
  std::string Shell(const std::string& text, int* status, std::chrono::seconds limit = 60s) {
    std::string output;
    *status = plat::testing::RunProgram(
        {"bash", "-c", "cd '" + work_.str() + "' && { " + text + "\n} 2>>'" + work_.str() + "/stderr.txt'"}, env_,
        &output, limit);
    return output;
  }

  // What the shell examples wrote on standard error so far.
  std::string StandardError() const {
    std::ifstream in(work_.path() / "stderr.txt");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Document doc_;
  std::unique_ptr<plat::testing::XvfbServer> xvfb_;
  std::unique_ptr<hosttest::InstalledRoot> installed_;
  std::vector<std::string> env_;
  plat::testing::ScopedTempDir work_{"reference-examples"};
};

TEST_F(ReferenceExamples, RunAsDocumented) {
  // The product's folder: the example page with each page example, and a second package for attaching.
  std::string templ;
  std::vector<const Block*> pageExamples;
  for (const auto& b : doc_.blocks) {
    if (b.info == "html example-page") templ = b.text;
    if (b.info == "js page-example") pageExamples.push_back(&b);
  }
  ASSERT_FALSE(templ.empty()) << "no example page";
  const fs::path product = work_.path() / "product";
  fs::create_directories(product);
  std::ofstream(product / "index.html") << ExamplePage(templ, 0, "");
  for (std::size_t i = 0; i < pageExamples.size(); ++i)
    std::ofstream(product / ("example-" + std::to_string(i + 1) + ".html"))
        << ExamplePage(templ, static_cast<int>(i + 1), pageExamples[i]->text);
  // Source files the document shows ("cpp file NAME") are where its shell examples expect them.
  for (const auto& b : doc_.blocks)
    if (b.info.rfind("cpp file ", 0) == 0) std::ofstream(work_.path() / b.info.substr(9)) << b.text;
  fs::create_directories(work_.path() / "extra");
  std::ofstream(work_.path() / "extra" / "extra.html") << "<p>extra</p>\n";

  // The documented pamwriter line, with the build tree this test belongs to.
  std::string writer = CommandLine(doc_, "build/default/tools/pamwriter/pamwriter ");
  ASSERT_FALSE(writer.empty()) << "no pamwriter line";
  writer.replace(0, std::string("build/default").size(), LUMERIS_BINARY_DIR);
  int status = -1;
  Shell(writer, &status);
  ASSERT_EQ(status, 0) << writer;
  Shell(std::string(LUMERIS_BINARY_DIR) + "/tools/pamwriter/pamwriter --format 4 --out extra.pam extra", &status);
  ASSERT_EQ(status, 0);

  auto bus = Orvex::MessageBusClient::getInstance();
  ASSERT_TRUE(bus);
  PageResults results(*bus);

  // The documented host line, started as a reader starts it.
  const std::string hostLine = CommandLine(doc_, "LumerisHost ");
  ASSERT_FALSE(hostLine.empty()) << "no LumerisHost line";
  std::string error;
  auto host = plat::testing::ChildProcess::Start({"bash", "-c", "cd '" + work_.str() + "' && exec " + hostLine},
                                                 env_, &error);
  ASSERT_TRUE(host) << error;
  // The first page reports nothing; the window is ready once it is shown, which it is when its first page has
  // loaded (a loaded machine takes its time).
  const bool windowShown = plat::testing::Eventually(
      [&] {
        int answered = -1;
        const std::string reply =
            Shell("korrit request UI_CONTAINER.GET_WINDOW_PROPERTIES '{\"windowID\":\"MyWindow\"}' --timeout 1000",
                  &answered);
        return answered == 0 && reply.find("\"isShown\":true") != std::string::npos;
      },
      60s, 100ms);
  ASSERT_TRUE(windowShown) << installed_->LogText("LumerisHost");

  int pageNumber = 0;
  for (std::size_t i = 0; i < doc_.blocks.size(); ++i) {
    const Block& b = doc_.blocks[i];
    const Block* expected = i + 1 < doc_.blocks.size() ? &doc_.blocks[i + 1] : nullptr;
    if (b.info == "sh example") {
      SCOPED_TRACE("reference.md:" + std::to_string(b.line));
      ASSERT_TRUE(expected && expected->info == "text prints") << "no printed output follows";
      int exitCode = -1;
      const std::string out = Shell(b.text, &exitCode);
      EXPECT_EQ(exitCode, 0);
      const std::string why = MatchFailure(Lines(expected->text), Lines(out));
      EXPECT_TRUE(why.empty()) << why << "standard error so far:\n" << StandardError();
    } else if (b.info == "js page-example") {
      ++pageNumber;
      SCOPED_TRACE("reference.md:" + std::to_string(b.line));
      ASSERT_TRUE(expected && expected->info == "text shows") << "no shown output follows";
      int exitCode = -1;
      Shell("korrit request UI_CONTAINER.OPEN_URL '{\"windowID\":\"MyWindow\",\"url\":\"https://package/example-" +
                std::to_string(pageNumber) + ".html\"}' >/dev/null",
            &exitCode);
      ASSERT_EQ(exitCode, 0);
      const std::vector<std::string> documented = Lines(expected->text);
      const std::vector<std::string> shown = results.Wait(std::to_string(pageNumber), documented.size());
      const std::string why = MatchFailure(documented, shown);
      EXPECT_TRUE(why.empty()) << why;
    }
  }
  EXPECT_GT(pageNumber, 0);
  // The last example destroys the window: the host ends with 0.
  EXPECT_EQ(host->Wait(30s), std::optional<int>(0));
  EXPECT_NE(installed_->LogText("LumerisHost").find("My product: the page could not start"), std::string::npos)
      << "the etwLog example's line";
}

// A program that ends without answering (one that cannot start: no broker, a wrong library path) ends the
// example with its exit status instead of a wait for its "ready" that never ends.
TEST_F(ReferenceExamples, ProgramExampleEndsWithTheProgram) {
  const Block* example = nullptr;
  for (const auto& b : doc_.blocks)
    if (b.info == "sh example" && b.text.find("answer.cpp") != std::string::npos) example = &b;
  ASSERT_TRUE(example) << "no example compiles answer.cpp";
  std::ofstream(work_.path() / "answer.cpp") << "int main() { return 3; }\n";
  int status = -1;
  const std::string out = Shell(example->text, &status, 30s);
  EXPECT_EQ(status, 0) << "the example did not end\n" << StandardError();
  EXPECT_EQ(out, "answer ended with exit status 3\n") << StandardError();
}

}  // namespace
