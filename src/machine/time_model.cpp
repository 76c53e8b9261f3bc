#include "machine/time_model.h"

namespace vellomar::machine {

bool TimeModel::poll_may_sleep(std::uint32_t activity, std::uint32_t dispatches) {
  // Each interrupt since the last poll is owed a pass; this poll ends the
  // pass before it, which paid for one of those owed earlier. With one
  // pass taking at least one byte, the ring holds no more bytes than the
  // passes still owed.
  if (passes_owed_ > 0) --passes_owed_;
  passes_owed_ += dispatches - seen_dispatches_;
  seen_dispatches_ = dispatches;
  if (activity != seen_activity_) {
    seen_activity_ = activity;
    idle_looks_ = 0;
    return false;
  }
  return passes_owed_ == 0;
}

Time TimeModel::skippable_reads(Time event, Time cost) const {
  if (event == kNever || event <= now_ || cost <= 0) return 0;
  // The reads that land before the event find what this one found; the
  // first one at or after it sees the change, at the time it would have.
  Time reads = (event - now_ - 1) / cost;
  if (reads * cost > kLongestSkip) reads = kLongestSkip / cost;
  return reads * cost;
}

void TimeModel::follow(Time host_now, Time next_event) {
  const Time to = next_event < host_now ? next_event : host_now;
  if (to <= now_) return;
  stuck_ = true;
  following_ = true;
  now_ = to;
}

}  // namespace vellomar::machine
