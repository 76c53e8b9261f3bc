// The program's thread as other threads see it: a stop requested from the
// launcher's signal thread may come just as the run ends, so the id it is
// signalled by must never lead to a thread that is gone.
#include "machine/program_thread.h"

#include <gtest/gtest.h>

#include "machine/live_clock.h"

namespace vellomar::machine {
namespace {

TEST(ProgramThreadTest, ItsIdLastsWhileTheBodyRunsAndSignalsToItAfterwardsReachNothing) {
  ProgramThread thread;
  struct Seen {
    ProgramThread* thread;
    int tid = 0;
  } seen{&thread};
  ASSERT_EQ(thread.tid(), 0);
  ASSERT_TRUE(thread.run([](void* context) {
    auto& s = *static_cast<Seen*>(context);
    s.tid = s.thread->tid();
  }, &seen));
  EXPECT_GT(seen.tid, 0);
  EXPECT_EQ(thread.tid(), 0) << "a stop after the run would signal a thread that has ended";
  // What request_stop sends, for the id it reads now and for one it read
  // before the run ended: neither finds a thread, and this one (which has
  // no handler for the machine signal, so would end) is not hit.
  for (const int tid : {thread.tid(), seen.tid}) {
    LiveClock::wake(tid);
    LiveClock::kick(tid);
  }
}

}  // namespace
}  // namespace vellomar::machine
