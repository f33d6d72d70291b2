// Entries of the folder a walk is in, read ahead of the walk on helper threads. The walk publishes each
// folder it enters (its open handle and names) on a stack; helpers read the entries of the folder on top
// in listing order, at most `window` entries ahead of the walk, which takes each result in walk order or
// reads the entry itself when no helper has begun it. Only the folder on top keeps a handle of its own, so
// depth costs no descriptors. A read ahead has no effect the walk could see: it answers a result or
// nothing, and the walk does whatever it did not read itself.
//
// Threads: push, pop and take belong to the walk's thread; the helpers start with the object and end with
// it (the destructor waits for reads in flight). All state is under one mutex.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tessary {

template <typename Done>
class FolderReadAhead {
 public:
  // Reads the entry name of the open folder dirfd on a helper thread; nothing when the walk is to read it.
  // buffer is the helper's own, buffer_size bytes, for the whole of its life.
  using Read = std::function<std::unique_ptr<Done>(int dirfd, const char* name, char* buffer)>;

  // started runs first on every helper thread (to carry the walk's thread state over).
  FolderReadAhead(unsigned helpers, size_t window, size_t buffer_size, Read read,
                  std::function<void()> started = {})
      : window_(window), buffer_size_(buffer_size), read_(std::move(read)), started_(std::move(started)) {
    try {
      for (unsigned k = 0; k < helpers; ++k) threads_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      // Fewer helpers, or none: the walk reads what they do not.
    }
  }

  ~FolderReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  FolderReadAhead(const FolderReadAhead&) = delete;
  FolderReadAhead& operator=(const FolderReadAhead&) = delete;

  [[nodiscard]] bool active() const { return !threads_.empty(); }

  // The walk entered the folder open as fd with these names; it is on top now.
  void push(int fd, std::shared_ptr<const std::vector<std::string>> names) {
    auto folder = std::make_shared<Folder>();
    folder->handle = duplicate(fd);
    folder->names = std::move(names);
    folder->slots = std::make_unique<Slot[]>(folder->names->size());
    std::lock_guard lock(mutex_);
    if (!stack_.empty()) stack_.back()->handle.reset();
    stack_.push_back(std::move(folder));
    work_.notify_all();
  }

  // The walk left the folder on top; the one below, open as fd, is on top again.
  void pop(int fd) {
    std::shared_ptr<Handle> handle = duplicate(fd);
    std::lock_guard lock(mutex_);
    stack_.pop_back();
    if (!stack_.empty()) stack_.back()->handle = std::move(handle);
    work_.notify_all();
  }

  // Entry i of the folder on top as read ahead; nothing when the walk is to read it itself.
  std::unique_ptr<Done> take(size_t i) {
    std::unique_lock lock(mutex_);
    Folder& f = *stack_.back();
    f.consumed = i + 1;
    if (i >= f.claimed) f.claimed = i + 1;
    if (idle_ > 0 && claimable()) work_.notify_one();  // the window moved on
    if (f.slots[i].busy && !f.slots[i].finished) {
      waiting_ = &f.slots[i];
      done_.wait(lock, [&] { return f.slots[i].finished; });
      waiting_ = nullptr;
    }
    return std::move(f.slots[i].done);
  }

 private:
  struct Handle {
    int fd;
    explicit Handle(int f) : fd(f) {}
    ~Handle() { ::close(fd); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
  };
  struct Slot {
    bool busy = false;  // claimed by a helper
    bool finished = false;
    std::unique_ptr<Done> done;  // none when the read ahead did not succeed
  };
  struct Folder {
    std::shared_ptr<Handle> handle;  // only while on top
    std::shared_ptr<const std::vector<std::string>> names;
    std::unique_ptr<Slot[]> slots;
    size_t claimed = 0;  // entries before this one are taken by a helper or by the walk
    size_t consumed = 0;
  };

  static std::shared_ptr<Handle> duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;  // that folder is read by the walk alone
    return std::make_shared<Handle>(copy);
  }

  bool claimable() const {
    if (stack_.empty()) return false;
    const Folder& f = *stack_.back();
    return f.handle && f.claimed < std::min(f.names->size(), f.consumed + window_);
  }

  void help() {
    if (started_) started_();
    auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stopping_ || claimable(); });
      --idle_;
      if (stopping_) return;
      std::shared_ptr<Folder> folder = stack_.back();
      const size_t i = folder->claimed++;
      Slot& slot = folder->slots[i];
      slot.busy = true;
      std::shared_ptr<Handle> handle = folder->handle;
      lock.unlock();
      std::unique_ptr<Done> done = read_(handle->fd, (*folder->names)[i].c_str(), buffer.get());
      handle.reset();
      lock.lock();
      slot.done = std::move(done);
      slot.finished = true;
      if (waiting_ == &slot) done_.notify_one();
    }
  }

  const size_t window_;
  const size_t buffer_size_;
  const Read read_;
  const std::function<void()> started_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  bool stopping_ = false;
  unsigned idle_ = 0;        // helpers waiting for work
  Slot* waiting_ = nullptr;  // the slot the walk waits for
  std::vector<std::shared_ptr<Folder>> stack_;
  std::vector<std::thread> threads_;
};

// Helpers for a walk that reads ahead: cold reads wait on the disk more than on a core, so even a small
// machine gets two; at most six.
[[nodiscard]] inline unsigned read_ahead_helpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 2u, 6u);
}

}  // namespace tessary
