// The view's server-sent events: every open stream (a page) has a queue of telemetry frames and is
// told when the class changed; the stream sends the class at most every 250 ms, whatever the rate
// of changes. A stream that falls behind loses its oldest frames (counted), never the view's
// memory: each queue is bounded by frames and bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hubsim::view {

// "event: NAME\ndata: DATA\n\n"; DATA must hold no line end (a JSON text dumped on one line).
std::string event_frame(const std::string& name, const std::string& data);

// A stream's waiting telemetry frames, oldest first.
class FrameQueue {
 public:
  FrameQueue(std::size_t max_frames, std::size_t max_bytes) : max_frames_(max_frames), max_bytes_(max_bytes) {}
  void push(std::string frame);
  std::vector<std::string> take();
  std::size_t size() const { return frames_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t max_frames_, max_bytes_;
  std::deque<std::string> frames_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

class EventFeed {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds class_interval{250};

  struct Stream {
    explicit Stream(std::size_t max_frames, std::size_t max_bytes) : queue(max_frames, max_bytes) {}
    FrameQueue queue;
    std::uint64_t class_version_sent = UINT64_MAX;  // none sent yet
    Clock::time_point class_sent{};
    bool ended = false;  // by end_streams
  };

  // What a stream sends next: its frames, and whether the class is due.
  struct Next {
    std::vector<std::string> frames;
    bool send_class = false;
    bool stopped = false;  // the feed stopped, or the stream was ended
  };

  EventFeed(std::size_t max_streams, std::size_t max_frames, std::size_t max_bytes)
      : max_streams_(max_streams), max_frames_(max_frames), max_bytes_(max_bytes) {}

  // A new stream; null when there are max_streams already or the feed has stopped.
  std::shared_ptr<Stream> open();
  void close(const std::shared_ptr<Stream>& stream);

  // A telemetry frame for every stream.
  void publish(const std::string& frame);
  // The class is now at this version.
  void class_changed(std::uint64_t version);
  // Every stream ends (the view stops).
  void stop();
  // Every open stream ends at once and gives up its place; new ones may open (the token changed).
  void end_streams();

  // Waits until the stream has frames, or the class is due for it, or `limit` passes, or the feed
  // stops. The class is due when its version differs from the one the stream was sent, and at
  // least class_interval has passed since then. `sent_class(stream, version)` records a send.
  Next wait(Stream& stream, std::chrono::milliseconds limit);
  void sent_class(Stream& stream, std::uint64_t version, Clock::time_point now);
  // Without waiting: the same decision at `now` (the tables).
  Next next(Stream& stream, Clock::time_point now);

  std::size_t streams() const;

 private:
  Next next_locked(Stream& stream, Clock::time_point now);

  std::size_t max_streams_, max_frames_, max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Stream>> streams_;
  std::uint64_t class_version_ = 0;
  bool stopped_ = false;
};

}  // namespace hubsim::view
