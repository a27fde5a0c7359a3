#pragma once
// The live links between a task record and the work it runs: the stop channel
// to the supervisor of its agent process, the cancellation signal of a proof
// batch, the agent's standard input, and the one-at-a-time admission of proof
// batches.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string_view>
#include <utility>

#include "core/os.hpp"
#include "core/result.hpp"

namespace local_harness {

// The stop message of a task's control channel.
struct ChildControl {};

namespace detail {
struct ControlQueue {
  ControlQueue();
  ~ControlQueue();
  ControlQueue(const ControlQueue&) = delete;
  ControlQueue& operator=(const ControlQueue&) = delete;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ChildControl> messages;
  size_t senders = 0;
  bool receiver_alive = true;
  // An eventfd that is readable exactly while a message waits (-1 when none
  // could be made: the receiver then has to look on a tick).
  int wake_fd = -1;
};
}  // namespace detail

// Many senders, one receiver. Copies of a sender share the channel; the
// receiver sees the channel closed once every sender is gone.
class ChildControlSender {
 public:
  explicit ChildControlSender(std::shared_ptr<detail::ControlQueue> q);
  ChildControlSender(const ChildControlSender& other);
  ChildControlSender& operator=(const ChildControlSender& other);
  ChildControlSender(ChildControlSender&& other) noexcept = default;
  ChildControlSender& operator=(ChildControlSender&& other) noexcept;
  ~ChildControlSender();

  // False when the receiver is gone (the message is dropped).
  bool send(ChildControl message = {}) const;

 private:
  void release();
  std::shared_ptr<detail::ControlQueue> q_;
};

enum class RecvOutcome { Message, Empty, Closed };

class ChildControlReceiver {
 public:
  explicit ChildControlReceiver(std::shared_ptr<detail::ControlQueue> q) : q_(std::move(q)) {}
  ChildControlReceiver(ChildControlReceiver&&) noexcept = default;
  ChildControlReceiver& operator=(ChildControlReceiver&&) noexcept = default;
  ~ChildControlReceiver();

  // Takes a waiting message without blocking.
  RecvOutcome try_recv();
  // Waits at most `limit` for a message.
  RecvOutcome recv_for(std::chrono::milliseconds limit);
  // Readable while a message waits, so that a wait can sleep on it beside a
  // child's pidfd; -1 when the channel has no such descriptor.
  int wake_fd() const { return q_->wake_fd; }

 private:
  std::shared_ptr<detail::ControlQueue> q_;
};

std::pair<ChildControlSender, ChildControlReceiver> child_control_channel();

// A boolean that the proof batch watches: the sender sets it, receivers read
// it or wait for it to change. Once every copy of the sender is gone the
// channel is closed, which every waiter takes as a stop. A descriptor becomes
// readable once the value is true or the channel closed, so a wait can sleep
// on it beside a child's pidfd.
namespace detail {
struct WatchCell {
  WatchCell();
  ~WatchCell();
  WatchCell(const WatchCell&) = delete;
  WatchCell& operator=(const WatchCell&) = delete;
  void wake();

  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  uint64_t version = 0;
  size_t senders = 0;
  int wake_fd = -1;  // an eventfd, written once the value is true or the channel closed
};
}  // namespace detail

class ProofCancelSender {
 public:
  explicit ProofCancelSender(std::shared_ptr<detail::WatchCell> cell);
  ProofCancelSender(const ProofCancelSender& other);
  ProofCancelSender& operator=(const ProofCancelSender& other);
  ProofCancelSender(ProofCancelSender&& other) noexcept = default;
  ProofCancelSender& operator=(ProofCancelSender&& other) noexcept;
  ~ProofCancelSender();
  void send(bool value) const;

 private:
  void release();
  std::shared_ptr<detail::WatchCell> cell_;
};

class ProofCancelReceiver {
 public:
  explicit ProofCancelReceiver(std::shared_ptr<detail::WatchCell> cell) : cell_(std::move(cell)) {}
  // The value, read without waiting.
  bool current() const;
  // True once the value is true or no sender is left.
  bool stopped_or_closed() const;
  // Waits at most `limit` for the value to become true; answers it.
  bool wait_for_cancel(std::chrono::milliseconds limit) const;
  // Readable once stopped_or_closed() holds (never read from: it stays so).
  int wake_fd() const { return cell_->wake_fd; }

 private:
  std::shared_ptr<detail::WatchCell> cell_;
};

std::pair<ProofCancelSender, ProofCancelReceiver> proof_cancel_channel();

// The write end of an agent's standard input. Writes never block the caller
// past their limit, even when the agent stops reading.
class StdinWriter {
 public:
  // Takes the descriptor over and makes it non-blocking.
  explicit StdinWriter(core::UniqueFd fd);
  StdinWriter(StdinWriter&&) noexcept = default;
  StdinWriter& operator=(StdinWriter&&) noexcept = default;

  // Writes every byte within `limit`: "timed out" when the pipe does not take
  // them in time, else the system error text. Nothing is buffered, so there
  // is nothing to flush afterwards.
  Status write_all(std::string_view bytes, std::chrono::milliseconds limit);
  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

// Admission of proof batches: one at a time in the process, first come,
// first served. A waiter leaves the queue when its wait ends early (a stop,
// a deadline). The guard may be released on another thread than the one that
// acquired it.
class ProofAdmission {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release();
    }

   private:
    friend class ProofAdmission;
    explicit Guard(ProofAdmission* owner) : owner_(owner) {}
    ProofAdmission* owner_;
  };

  enum class Outcome { Admitted, Cancelled, TimedOut };
  struct Acquired {
    Outcome outcome;
    std::optional<Guard> guard;  // set when admitted
  };
  // Queues behind the earlier waiters. Ends on the first of: the receiver
  // stopped or closed, the admission handed over, the deadline; when several
  // are ready together they are taken in that order.
  Acquired acquire_until(const ProofCancelReceiver& cancel, std::chrono::steady_clock::time_point deadline);
  Guard acquire();
  std::optional<Guard> try_acquire();
  // Callers queued for the admission right now (diagnostics and tests).
  size_t waiting();

 private:
  struct Waiter {
    core::UniqueFd ready;  // an eventfd written when the admission is handed over
    bool granted = false;
  };
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace local_harness
