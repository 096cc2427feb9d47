// korrit-broker: the user's message bus broker. Started by the bus library when none runs; see --help.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../src/Folder.h"
#include "Broker.h"

namespace {

// Written only from the signal handler, hence volatile sig_atomic_t; main hands it to broker.run.
volatile sig_atomic_t g_stop = 0;

// Installed for SIGTERM and SIGINT. It only sets the flag, since little else may safely be done
// inside a signal handler.
void OnSignal(int) { g_stop = 1; }

// Printed to stdout for --help, and to stderr with exit code 8 for any bad argument.
const char kHelp[] =
    "Usage: korrit-broker [--folder DIR] [--idle-exit SECONDS] [--stall-limit SECONDS] [--detach]\n"
    "Carries the Korrit message bus between the processes of this user.\n"
    "  --folder DIR         the bus folder (default: $KORRIT_RUNTIME_DIR/korrit, else $XDG_RUNTIME_DIR/korrit,\n"
    "                       else <machine root>/run/korrit-<uid>); made private (0700) when missing\n"
    "  --idle-exit SECONDS  end after this long without peers (default 60; 0: never)\n"
    "  --stall-limit SECONDS  drop a peer that reads nothing for this long while its queue is full (default\n"
    "                       30). A peer that reads nothing for a second while its queue is full no longer holds\n"
    "                       up those who publish to it: what comes for it is queued, up to 32 MiB, past which\n"
    "                       it is dropped\n"
    "  --detach             return once listening and go on in the background\n"
    "Log: standard error (broker.log in the bus folder when the bus library starts the broker). A line of one\n"
    "kind about one process is written once in 10 s, followed by a count of the others. When standard error is\n"
    "a file that reaches 1 MiB, it is renamed FILE.1 (replacing an older one) and a new FILE begun (cut to\n"
    "nothing when it cannot be renamed): the log takes at most about 2 MiB.\n"
    "Exit codes: 0 ended normally (or a broker already serves the folder), 2 could not listen, 8 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  // Whatever the starting process left open is not ours.
  ::close_range(3, ~0u, 0);
  // Idle exit is set to 60 s here. stallLimit keeps the value Options gives it unless
  // --stall-limit is passed.
  korrit::Broker::Options options;
  options.idleExit = std::chrono::seconds(60);
  bool detach = false;
  // An option that takes a value needs an argument after it: a trailing "--folder" with nothing
  // after falls to the last branch and exits with 8.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--folder" && i + 1 < argc) {
      options.folder = argv[++i];
    } else if ((arg == "--idle-exit" || arg == "--stall-limit") && i + 1 < argc) {
      char* end = nullptr;
      const long seconds = std::strtol(argv[++i], &end, 10);
      // Refuses empty text, trailing characters and negatives. For example, "10s" leaves end at
      // 's' and fails. Zero is allowed for --idle-exit (never end) but not for --stall-limit.
      if (end == argv[i] || *end != '\0' || seconds < 0 || (seconds == 0 && arg == "--stall-limit")) {
        std::fputs(kHelp, stderr);
        return 8;
      }
      (arg == "--idle-exit" ? options.idleExit : options.stallLimit) = std::chrono::seconds(seconds);
    } else if (arg == "--detach") {
      detach = true;
    } else {
      std::fputs(kHelp, stderr);
      return 8;
    }
  }
  // Without --folder the default folder is used, and any note BusFolderNote returns about that
  // choice is logged first.
  if (options.folder.empty()) {
    if (const std::string note = korrit::BusFolderNote(); !note.empty()) std::fprintf(stderr, "korrit-broker: %s\n", note.c_str());
    options.folder = korrit::BusFolder();
  }
  // An empty result and a relative path both end with code 8.
  if (options.folder.empty() || options.folder[0] != '/') {
    std::fputs("korrit-broker: no absolute bus folder\n", stderr);
    return 8;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, a write to a peer that has gone makes the write fail instead of ending
  // the broker.
  signal(SIGPIPE, SIG_IGN);

  korrit::Broker broker(options);
  bool alreadyRunning = false;
  // When another broker already serves the folder, this counts as success and exits 0; any other
  // listen failure exits 2.
  if (!broker.listen(alreadyRunning)) return alreadyRunning ? 0 : 2;
  // The fork comes only after listen succeeds, so the parent's exit tells the waiting starter that
  // the socket is ready. setsid then takes the child out of the starter's session.
  if (detach) {
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child > 0) _exit(0);  // the starter waits for this; the broker goes on in the child
    ::setsid();
  }
  broker.announce();
  // Whatever makes run return, main then exits with 0.
  broker.run(g_stop);
  return 0;
}
