// What both platforms use to have several projects in flight: threads with
// room for a bounded number of files, outcomes taken in the order begun, and
// files read ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace lstconvert {

/// The outcomes of the replacements begun, in order; the threads that do
/// them set each as it becomes known.
class OutcomeQueue {
 public:
  /// Adds a place for an outcome and returns its number.
  std::size_t Reserve();
  /// Sets the outcome of `slot` unless it has one.
  void Set(std::size_t slot, Outcome outcome);
  /// Returns the outcomes set at the front, each once.
  std::vector<Outcome> TakeReady();

 private:
  std::mutex mutex_;
  std::deque<std::optional<Outcome>> slots_;
  std::size_t first_ = 0;
};

/// Threads that run jobs, each for a file of some size: at most `most` at
/// once, and files of at most kBytes together. A larger one runs alone, on
/// the caller. Threads start as jobs come; if none can, the caller works.
class WorkerPool {
 public:
  static constexpr std::size_t kBytes = 32 << 20;
  explicit WorkerPool(std::size_t most) : most_(most) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  /// Waits for the jobs queued and under way.
  ~WorkerPool();
  /// Runs `job` once there is room for `size` bytes. A job must not throw.
  void Run(std::size_t size, std::function<void()> job);
  /// Waits until no job is queued or under way.
  void WaitUntilIdle();
  void LimitTo(std::size_t most);
  std::size_t most() const { return most_; }

 private:
  void Work();
  std::size_t most_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queued_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0, jobs_ = 0, bytes_ = 0;  // jobs and bytes queued or under way
  bool stopping_ = false;
};

/// Starts `work` on a thread that leaves signals to the main thread.
/// Returns a thread that is not joinable if none could be started.
std::thread StartThread(std::function<void()> work);

/// Runs `work` on `pool` for a file of `size` bytes; on the caller if the
/// pool cannot take it. If `work` throws (a want of memory), the outcome of
/// `slot`, if it has one, says that nothing was written.
void RunJob(WorkerPool& pool, OutcomeQueue& outcomes, std::size_t size,
            std::optional<std::size_t> slot, std::function<void()> work);

/// Reads files ahead on a pool's threads, in the order they will be loaded,
/// so that a file server answers several reads at once.
class ReadAhead {
 public:
  using Read = std::function<std::unique_ptr<LoadedFile>(const std::u16string&, ReadFailure&,
                                                         std::uint64_t)>;
  static constexpr std::size_t kFiles = 8;          // read ahead at most at once
  static constexpr std::uint64_t kBytes = 4 << 20;  // a larger file is read in its turn

  /// `read` reads a file of at most the bytes given, or returns nothing and why.
  ReadAhead(WorkerPool& pool, Read read) : pool_(pool), read_(std::move(read)) {}
  ~ReadAhead() { LetGo(); }
  /// Begins to read `folder` + name + suffix for each of `names` and each of
  /// `suffixes`, ahead of the loads that will ask for them.
  void Begin(const std::u16string& folder, const std::vector<std::u16string>& names,
             std::span<const std::u16string_view> suffixes);
  /// Returns true, with the file or why it is missing, if `path` is the
  /// next file read ahead; false if it must be read now.
  bool Take(const std::u16string& path, std::unique_ptr<LoadedFile>& file, ReadFailure& failure);
  /// Waits for the reads under way, and lets every file go.
  void LetGo();

 private:
  struct File {
    std::u16string path;
    std::unique_ptr<LoadedFile> file;
    ReadFailure failure;
    bool ended = false;
  };
  void ReadMore();
  void WaitFor(const File& file);

  WorkerPool& pool_;
  Read read_;
  std::vector<std::u16string> paths_;        // in the order they will be loaded
  std::size_t next_ = 0;                     // the first of paths_ not begun
  std::deque<std::shared_ptr<File>> files_;  // begun, in order
  std::mutex mutex_;
  std::condition_variable ended_;
};

}  // namespace lstconvert
