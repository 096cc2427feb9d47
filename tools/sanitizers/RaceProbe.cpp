// A deliberate data race in code of our own: two threads bump one counter without a lock. Run under the thread
// sanitizer with the tree's suppressions, it must still be reported.
#include <thread>

namespace {

int g_counter = 0;  // shared on purpose without a lock

// Not inlined: the report must name this frame.
__attribute__((noinline)) void BumpFromThread() {
  for (int i = 0; i < 100000; ++i) ++g_counter;
}

}  // namespace

int main() {
  std::thread a(BumpFromThread);
  std::thread b(BumpFromThread);
  a.join();
  b.join();
  return 0;
}
