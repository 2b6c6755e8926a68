#pragma once
// A descriptor that several threads use while another may close it. Closing
// only marks it; the number itself is released when the last user leaves, so
// no thread ever reads or writes a number the process has already reused.
#include <atomic>
#include <cstdint>

namespace quorlen {

class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  ~SharedFd();

  // One use of the descriptor; empty (false) once it has been closed.
  class Use {
   public:
    Use() = default;
    explicit Use(SharedFd* owner) : owner_(owner) {}
    Use(Use&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (owner_) owner_->leave();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    SharedFd* owner_ = nullptr;
  };

  Use use();
  // Marks the descriptor closed; false when it already was. Releases the
  // number now if nobody uses it, else when the last user leaves.
  bool close();
  int get() const { return fd_; }

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  void leave();
  void release();

  const int fd_;
  std::atomic<uint64_t> state_{0};  // kClosed bit | number of users
};

}  // namespace quorlen
