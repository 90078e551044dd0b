#include "platform/in_flight.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <utility>

namespace lstconvert {

std::size_t OutcomeQueue::Reserve() {
  const std::lock_guard<std::mutex> lock(mutex_);
  slots_.emplace_back();
  return first_ + slots_.size() - 1;
}

void OutcomeQueue::Set(std::size_t slot, Outcome outcome) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (slot >= first_ && !slots_[slot - first_]) slots_[slot - first_] = std::move(outcome);
}

std::vector<Outcome> OutcomeQueue::TakeReady() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Outcome> ready;
  while (!slots_.empty() && slots_.front()) {
    ready.push_back(std::move(*slots_.front()));
    slots_.pop_front();
    ++first_;
  }
  return ready;
}

WorkerPool::~WorkerPool() {
  WaitUntilIdle();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::Run(std::size_t size, std::function<void()> job) {
  // A large file goes alone, on the caller's thread, so that no other file
  // is read meanwhile.
  if (size > kBytes) {
    WaitUntilIdle();
    return job();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return jobs_ < most_ && bytes_ + size <= kBytes; });
  queued_.push_back([this, size, job = std::move(job)] {
    job();
    const std::lock_guard<std::mutex> lock(mutex_);
    --jobs_;
    bytes_ -= size;
    changed_.notify_all();
  });
  ++jobs_;
  bytes_ += size;
  if (idle_ == 0 && threads_.size() < most_) {
    // As many threads as could be started; with none, the caller works.
    try {
      threads_.reserve(threads_.size() + 1);
      std::thread thread = StartThread([this] { Work(); });
      if (thread.joinable()) threads_.push_back(std::move(thread));
    } catch (...) {
    }
  }
  if (threads_.empty()) {
    std::function<void()> own = std::move(queued_.back());
    queued_.pop_back();
    lock.unlock();
    own();
    return;
  }
  changed_.notify_all();
}

void WorkerPool::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return jobs_ == 0; });
}

void WorkerPool::LimitTo(std::size_t most) {
  const std::lock_guard<std::mutex> lock(mutex_);
  most_ = most;
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [this] { return !queued_.empty() || stopping_; });
    --idle_;
    if (queued_.empty()) return;
    std::function<void()> job = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

std::thread StartThread(std::function<void()> work) {
#if !defined(_WIN32)
  // Signals are left to the main thread, which ends the run on them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
#endif
  std::thread thread;
  try {
    thread = std::thread(std::move(work));
  } catch (...) {
  }
#if !defined(_WIN32)
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
  return thread;
}

void RunJob(WorkerPool& pool, OutcomeQueue& outcomes, std::size_t size,
            std::optional<std::size_t> slot, std::function<void()> work) {
  const auto job = [&outcomes, slot, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      // A want of memory before the project was put in place: it stays as
      // it was.
      if (slot) outcomes.Set(*slot, {Step::kNotWritten, {}});
    }
  };
  try {
    pool.Run(size, job);
  } catch (...) {
    job();
  }
}

void ReadAhead::Begin(const std::u16string& folder, const std::vector<std::u16string>& names,
                      std::span<const std::u16string_view> suffixes) {
  LetGo();
  for (const std::u16string& name : names) {
    for (const std::u16string_view suffix : suffixes)
      paths_.push_back(folder + name + std::u16string(suffix));
  }
  ReadMore();
}

bool ReadAhead::Take(const std::u16string& path, std::unique_ptr<LoadedFile>& file,
                     ReadFailure& failure) {
  if (files_.empty() || files_.front()->path != path) return false;
  const std::shared_ptr<File> ahead = std::move(files_.front());
  files_.pop_front();
  WaitFor(*ahead);
  ReadMore();
  // A file that could not be read ahead is read again in its turn, unless
  // it is known not to be there.
  const bool known = ahead->failure.kind == ReadFailure::Kind::kMissing ||
                     ahead->failure.kind == ReadFailure::Kind::kNotAFile;
  if (!ahead->file && !known) return false;
  file = std::move(ahead->file);
  failure = std::move(ahead->failure);
  return true;
}

void ReadAhead::LetGo() {
  for (const std::shared_ptr<File>& file : files_) WaitFor(*file);
  files_.clear();
  paths_.clear();
  next_ = 0;
}

void ReadAhead::ReadMore() {
  while (next_ < paths_.size() && files_.size() < std::min(kFiles, pool_.most())) {
    const auto ahead = std::make_shared<File>();
    ahead->path = std::move(paths_[next_++]);
    files_.push_back(ahead);
    try {
      pool_.Run(0, [this, ahead] {
        ReadFailure failure;
        std::unique_ptr<LoadedFile> file;
        try {
          file = read_(ahead->path, failure, kBytes);
        } catch (...) {
          failure = {};  // a want of memory: the file is read again in its turn
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        ahead->file = std::move(file);
        ahead->failure = std::move(failure);
        ahead->ended = true;
        ended_.notify_all();
      });
    } catch (...) {
      // No memory to queue the read: that file, and the next, in their turn.
      files_.pop_back();
      return;
    }
  }
}

void ReadAhead::WaitFor(const File& file) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [&] { return file.ended; });
}

}  // namespace lstconvert
