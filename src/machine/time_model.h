// The machine's one model of time, for the virtual and the real clock alike:
// what is due when, how a wait ends, how the live machine catches up, and
// when a poll loop may sleep. The clocks differ only in where host time
// comes from (the real clock reads CLOCK_MONOTONIC; the virtual clock has
// none and never sleeps). No system calls here: Pc asks, then sleeps.
//
// Invariants (why every sleep and every shortcut is safe):
//  1. The program and the devices see one time, machine time. It moves by
//     the modelled cost of what the program does (charge) and by waits,
//     and by nothing else while the program makes progress. Device events
//     are taken at the first instruction boundary at or after their time,
//     on both clocks.
//  2. A wait ends at the next thing the program can see without touching
//     a register (a device event, its deadline, a key): in machine time
//     exactly there, whatever the host did. When host time is already past
//     that point, the wait ends at once without a system call (the live
//     machine is behind and catches up: the program runs through what is
//     due in its own time, its loop between two characters, inside the
//     host wake-up that found them). Otherwise the host sleeps until then;
//     a line or a key that wakes it earlier ends the wait at the host's
//     time, which is when what it brought is stamped.
//  3. The live machine is never more than kAheadBound ahead of host time:
//     a program that runs ahead (modelled costs above the host's) pauses
//     once its instruction is over. It may be behind: only by time the host
//     took from it (a late wake-up, the thread not running), which it
//     makes up at its own pace by 2.
//  4. A byte from a host line is stamped when the host produced it: the
//     bytes of one read back-dated a character time each from the look,
//     never before the last look (the line's rule; a sleep that watched
//     the line and that its input woke looked until a backlog's slack
//     before the wake), and always after the machine's present, so that
//     it is seen from the next instruction on, as a byte scheduled on the
//     virtual clock would be. The receiver takes
//     stamped bytes one receive spacing apart in machine time: a packet
//     reaches the program character by character, never at once.
//  5. A poll loop sleeps only when its next pass cannot find anything new:
//     nothing happened since its last pass, and every interrupt dispatched
//     since it last slept has had a pass of its own (a pass takes at least
//     one byte from the driver's ring while there is one, so the ring is
//     empty by then).
//  6. Shortcuts that save host wake-ups keep machine time as it is: a long
//     backlog lets the host sleep a little longer (the wait still ends in
//     machine time where 2 says, and the catch-up runs the program through
//     the characters one by one); a poll of LSR that finds what the last
//     one found, with no other charged access in between, skips the reads
//     that would find the same, counting each of them. What changes is host
//     time only: when the screen shows the bytes.
//  7. A program that makes no progress in machine time while host time
//     passes (a loop that touches no hardware, a screen write that blocks)
//     has its machine time follow host time, so the devices go on: a
//     signal frame moves it to the next device event that host time has
//     reached, so that nothing due is skipped (for a program waiting in a
//     host write, through all of them, each served before the next, so
//     that machine time does not fall behind). A
//     program the host merely did not run is not stuck: it spun for a
//     millisecond of its own CPU time, or it waits in a host write.
#pragma once

#include <cstdint>

#include "machine/time.h"

namespace vellomar::machine {

class TimeModel {
 public:
  // The most the live machine's time runs ahead of host time before the
  // program pauses.
  static constexpr Time kAheadBound = kMillisecond;
  // The longest stretch of reads a skipped LSR poll spends at once.
  static constexpr Time kLongestSkip = kMillisecond;

  Time now() const { return now_; }
  void charge(Time cost) {
    now_ += cost;
    ++charges_;
  }
  // Charged accesses so far: two looks with only one charge between them
  // had nothing else in between.
  std::uint32_t charges() const { return charges_; }
  // Machine time brought up to `t` (never back): a run's start on the real
  // clock, the virtual clock's jump to what a wait waited for.
  void advance_to(Time t) {
    if (t > now_) now_ = t;
  }

  // ---- waits (2): the end in machine time of a wait for `due`, host time
  // being `host_now`. A wait that ends at once needs no sleep.
  static bool ends_at_once(Time due, Time host_now) { return due <= host_now; }
  // After the host slept (or not) for a wait for `due` and found `host_now`:
  // machine time moves to the earlier of the two.
  void end_wait(Time due, Time host_now) { advance_to(due < host_now ? due : host_now); }

  // ---- live bound (3)
  Time ahead_of(Time host_now) const { return now_ - host_now; }

  // ---- stamps (4): the `behind`-th byte from the end of a read that a look
  // at `look` (host time) found, one character being `frame` long, the
  // line's last look having been at `previous_look`.
  Time stamp(Time look, Time previous_look, Time behind, Time frame) const {
    Time at = look - behind * frame;
    if (at < previous_look) at = previous_look;
    if (at <= now_) at = now_ + 1;
    return at;
  }

  // ---- poll loops (5): a poll, the program's activity and the interrupts
  // dispatched so far being as given. True when the poll may sleep.
  bool poll_may_sleep(std::uint32_t activity, std::uint32_t dispatches);
  // A tick poll sleeps only once it has seen the same tick twice.
  bool second_idle_look() { return ++idle_looks_ >= 2 ? (idle_looks_ = 0, true) : false; }
  void poll_slept(std::uint32_t activity) { seen_activity_ = activity; }

  // ---- LSR poll skip (6): reads of `cost` each that would all find the
  // same until `event`; how much time they take (0: none to skip).
  Time skippable_reads(Time event, Time cost) const;

  // ---- no progress (7): the program has not moved since the last signal
  // frame's end; a stuck one follows host time (`host_now`) up to the next
  // device event; a frame's end.
  bool still() const { return now_ == last_frame_at_; }
  void follow(Time host_now, Time next_event);
  void frame_done() {
    if (now_ != last_frame_at_ && !following_) stuck_ = false;
    following_ = false;
    last_frame_at_ = now_;
  }
  // Stuck since the last frame: the device timer should come at the next
  // event even when host time is past it.
  bool stuck() const { return stuck_ && still(); }

 private:
  Time now_ = 0;
  std::uint32_t charges_ = 0;
  std::uint32_t seen_activity_ = 0;
  std::uint32_t seen_dispatches_ = 0;
  std::uint32_t passes_owed_ = 0;  // interrupts whose pass has not come yet
  int idle_looks_ = 0;
  Time last_frame_at_ = -1;  // machine time at the last signal frame's end
  bool stuck_ = false;
  bool following_ = false;  // this frame moved machine time
};

}  // namespace vellomar::machine
