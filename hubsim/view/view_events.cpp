/*
 * Passes telemetry frames and class changes from the publishing threads to the open event streams.
 * publish copies a frame into each stream's queue, while class_changed keeps just the latest
 * version; both wake the waiting streams. A stream's sender calls wait, sends what it returns and
 * reports a sent class through sent_class, without which the class stays due. One mutex guards the
 * feed and its streams' queues.
 */
#include "view_events.h"

#include <algorithm>

namespace hubsim::view {

std::string event_frame(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

void FrameQueue::push(std::string frame) {
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  // The new frame is already in, so one larger than max_bytes_ empties the queue and is dropped
  // itself.
  while (!frames_.empty() && (frames_.size() > max_frames_ || bytes_ > max_bytes_)) {
    bytes_ -= frames_.front().size();
    frames_.pop_front();
    ++dropped_;
  }
}

std::vector<std::string> FrameQueue::take() {
  std::vector<std::string> out(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  bytes_ = 0;
  return out;
}

std::shared_ptr<EventFeed::Stream> EventFeed::open() {
  std::lock_guard lock(mutex_);
  if (stopped_ || streams_.size() >= max_streams_) return nullptr;
  streams_.push_back(std::make_shared<Stream>(max_frames_, max_bytes_));
  return streams_.back();
}

void EventFeed::close(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  streams_.remove(stream);
}

void EventFeed::publish(const std::string& frame) {
  {
    std::lock_guard lock(mutex_);
    if (streams_.empty()) return;
    for (const auto& stream : streams_) stream->queue.push(frame);
  }
  changed_.notify_all();
}

void EventFeed::class_changed(std::uint64_t version) {
  {
    std::lock_guard lock(mutex_);
    // The poller reports the version on every round, changed or not; an equal one wakes nobody.
    if (version == class_version_) return;
    class_version_ = version;
  }
  changed_.notify_all();
}

void EventFeed::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void EventFeed::end_streams() {
  {
    std::lock_guard lock(mutex_);
    // The flag reaches a waiting sender, which still holds its shared_ptr; its later close finds
    // nothing to remove.
    for (const auto& stream : streams_) stream->ended = true;
    streams_.clear();
  }
  changed_.notify_all();
}

EventFeed::Next EventFeed::next_locked(Stream& stream, Clock::time_point now) {
  Next next;
  next.stopped = stopped_ || stream.ended;
  if (next.stopped) return next;
  next.frames = stream.queue.take();
  // A new stream (UINT64_MAX) gets the class at once, without the interval.
  next.send_class = stream.class_version_sent != class_version_ &&
                    (stream.class_version_sent == UINT64_MAX || now - stream.class_sent >= class_interval);
  return next;
}

EventFeed::Next EventFeed::next(Stream& stream, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return next_locked(stream, now);
}

EventFeed::Next EventFeed::wait(Stream& stream, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const Clock::time_point now = Clock::now();
    Next next = next_locked(stream, now);
    if (next.stopped || next.send_class || !next.frames.empty() || now >= deadline) return next;
    // A class change that is not yet due wakes the stream once it is.
    Clock::time_point wake = deadline;
    // Class sent at 0 ms, changed at 100 ms: the wait ends at 250 ms, or at the deadline if that
    // is earlier.
    if (stream.class_version_sent != class_version_) wake = std::min(wake, stream.class_sent + class_interval);
    changed_.wait_until(lock, wake);
  }
}

void EventFeed::sent_class(Stream& stream, std::uint64_t version, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The version actually sent, not class_version_: a change made meanwhile still differs and falls
  // due later.
  stream.class_version_sent = version;
  stream.class_sent = now;
}

std::size_t EventFeed::streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace hubsim::view
