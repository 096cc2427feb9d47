// What the benchmark programs that run on a private Xvfb share: their help, their display and their medians.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/testing/XServer.h"

namespace plat::testing {

// True, after printing usage and help, when the only argument is --help or -h.
inline bool PrintedHelp(int argc, char** argv, const char* usage, const char* help) {
  if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0)) return false;
  std::printf("%s\n%s", usage, help);
  return true;
}

// A private Xvfb, made this process's display when exportToProcess; null after a message on standard error.
inline std::unique_ptr<XvfbServer> StartBenchDisplay(bool exportToProcess) {
  std::string error;
  auto xvfb = XvfbServer::Start({}, &error);
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", error.c_str());
    return nullptr;
  }
  if (exportToProcess) xvfb->ExportToProcess();
  return xvfb;
}

// The median (the upper middle one of an even count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace plat::testing
