// The time model's rules on their own: when a poll loop may sleep, how a
// host line's bytes are stamped, what a skipped LSR poll spends, how a
// wait ends, and when a stuck program follows host time.

#include "machine/time_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellomar::machine {
namespace {

// A loop that takes at least one byte from the ring per pass, polling once
// per pass: `dispatched[p]` interrupts come during pass p (each one byte,
// each after the pass's take, the worst case). The poll after each pass
// may sleep only with the ring empty.
TEST(TimeModelTest, APollLoopSleepsOnlyOnceTheRingIsEmpty) {
  struct Case {
    const char* name;
    std::vector<int> dispatched;
    std::string sleeps;  // for each poll: 's' sleeps, '.' goes on
  };
  const Case cases[] = {
      {"a lone byte: one pass, then sleep", {1, 0, 0}, ".ss"},
      {"three at once: three passes first", {3, 0, 0, 0, 0}, "...ss"},
      {"one a pass", {1, 1, 1, 0, 0}, "...ss"},
      {"two, then one more while they drain", {2, 0, 1, 0, 0, 0}, "...sss"},
      {"nothing at all", {0, 0}, "ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeModel model;
    std::uint32_t activity = 0, dispatches = 0;
    int ring = 0;
    std::string sleeps;
    // The first poll of a loop notes where things are.
    model.poll_may_sleep(activity, dispatches);
    for (int arriving : c.dispatched) {
      if (ring > 0) --ring;  // the pass takes a byte
      ring += arriving;
      dispatches += static_cast<std::uint32_t>(arriving);
      activity += static_cast<std::uint32_t>(arriving);  // a dispatch is activity
      const bool sleep = model.poll_may_sleep(activity, dispatches);
      if (sleep) {
        EXPECT_EQ(ring, 0) << "a sleep with " << ring << " in the ring";
      }
      sleeps += sleep ? 's' : '.';
    }
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

TEST(TimeModelTest, StampsGoByTheLineAndNeverAtOrBeforeThePresent) {
  constexpr Time kFrame = 1000;
  struct Case {
    const char* name;
    Time machine;        // machine time at the look
    Time look;           // host time of the look
    Time previous_look;  // host time of the line's last look
    std::vector<Time> stamps;  // of a read of three bytes, oldest first
  };
  const Case cases[] = {
      // The machine behind the host: the bytes spread over the line's time
      // before the look.
      {"behind, a long gap since the last look", 0, 10'000, 0, {7'000, 8'000, 9'000}},
      {"behind, never before the last look", 0, 10'000, 8'500, {8'500, 8'500, 9'000}},
      // Level with the host or ahead: after the present, for the next
      // instruction to see.
      {"level", 10'000, 10'000, 0, {10'001, 10'001, 10'001}},
      {"ahead", 10'500, 10'000, 0, {10'501, 10'501, 10'501}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeModel model;
    model.advance_to(c.machine);
    std::vector<Time> stamps;
    for (Time behind = 3; behind >= 1; --behind) stamps.push_back(model.stamp(c.look, c.previous_look, behind, kFrame));
    EXPECT_EQ(stamps, c.stamps);
  }
}

TEST(TimeModelTest, ASkippedPollSpendsTheReadsThatWouldFindTheSame) {
  constexpr Time kRead = 8;
  struct Case {
    Time event;
    Time spent;
  };
  // From machine time 100: reads at 108, 116, ... until the event; the
  // first at or after it sees the change, at the time it would have.
  const Case cases[] = {
      {100, 0},     // nothing to wait for
      {108, 0},     // the next read sees it
      {109, 8},     // one read finds the same
      {132, 24},    // reads at 108, 116, 124
      {kNever, 0},  // no event: nothing is skipped
      {100 + 10 * TimeModel::kLongestSkip, TimeModel::kLongestSkip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    TimeModel model;
    model.advance_to(100);
    EXPECT_EQ(model.skippable_reads(c.event, kRead), c.spent);
  }
}

TEST(TimeModelTest, AWaitEndsWhereItWasDueOrWhenTheHostWokeIt) {
  TimeModel model;
  model.advance_to(1'000);
  // Due before the host's present: at once, at the due time.
  EXPECT_TRUE(TimeModel::ends_at_once(1'500, 2'000));
  model.end_wait(1'500, 2'000);
  EXPECT_EQ(model.now(), 1'500);
  // A host that woke it earlier (a key, a line) ends it then.
  model.end_wait(5'000, 3'000);
  EXPECT_EQ(model.now(), 3'000);
  // Never back.
  model.end_wait(2'000, 2'500);
  EXPECT_EQ(model.now(), 3'000);
}

TEST(TimeModelTest, AStuckProgramFollowsHostTimeOneEventAtATime) {
  TimeModel model;
  model.advance_to(1'000);
  model.frame_done();
  EXPECT_TRUE(model.still());
  // Host time far on, an event on the way: machine time stops at it.
  model.follow(9'000, 4'000);
  EXPECT_EQ(model.now(), 4'000);
  model.frame_done();
  EXPECT_TRUE(model.stuck());
  // No event before host time: up to host time.
  model.follow(9'000, kNever);
  EXPECT_EQ(model.now(), 9'000);
  model.frame_done();
  // The program goes on by itself: no longer stuck.
  model.charge(8);
  EXPECT_FALSE(model.still());
  EXPECT_FALSE(model.stuck());
}

}  // namespace
}  // namespace vellomar::machine
