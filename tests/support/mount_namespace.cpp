#include "support/mount_namespace.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessary::testing {

int run_command(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The kernel hands out loop devices; this is what a container without them refuses.
bool loop_devices_work(std::string& reason) {
  int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) {
    reason = std::string("/dev/loop-control: ") + std::strerror(errno);
    return false;
  }
  int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
  int err = errno;
  ::close(ctl);
  if (n < 0) {
    reason = std::string("no free loop device: ") + std::strerror(err);
    return false;
  }
  return true;
}

// /Volumes exists on the host only while a fixture uses it. Every fixture holds a shared lock on "/" from
// before it makes the folder until its process ends; the fixture that makes the folder puts a marker file
// in it. A keeper process, forked in the host's namespace and woken when the test process ends however it
// ends (its pipe closes, even on a kill), takes the lock exclusively without waiting and removes the marked
// folder, so the last fixture to end removes it; a folder left marked by a killed keeper goes with the next
// run. A /Volumes the host has (unmarked) is never touched. tests/browser/harness.js does the same.
constexpr char kVolumes[] = "/Volumes";
constexpr char kMarker[] = "/Volumes/.tessary-test-fixture";

int lock_root(int how) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Makes /Volumes when it is absent and marks it as the fixture's; "" or the error.
std::string make_volumes_folder() {
  if (::mkdir(kVolumes, 0755) != 0) {
    if (errno == EEXIST) return "";
    return std::string("mkdir /Volumes: ") + std::strerror(errno);
  }
  int fd = ::open(kMarker, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  std::string error = std::string("marking /Volumes: ") + std::strerror(errno);
  ::rmdir(kVolumes);
  return error;
}

// The keeper's whole life. Only system calls: it is forked from a process that may have threads.
[[noreturn]] void keeper(int wake) {
  ::setsid();  // a kill of the test's process group leaves it running
  int null = ::open("/dev/null", O_RDWR);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  if (wake != 3) ::dup2(wake, 3);
  ::close_range(4, ~0u, 0);  // the lock and the pipe's write end included
  char c;
  for (;;) {
    ssize_t n = ::read(3, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  int lock = lock_root(LOCK_EX | LOCK_NB);
  if (lock >= 0) {
    if (::unlink(kMarker) == 0) ::rmdir(kVolumes);
    ::close(lock);
  }
  ::_exit(0);
}

}  // namespace

void MountNamespaceTest::SetUp() {
  std::string reason;
  if (!loop_devices_work(reason)) GTEST_SKIP() << "the kernel refuses loop devices (" << reason << ")";
  root_lock_ = lock_root(LOCK_SH);
  ASSERT_GE(root_lock_, 0) << "locking /: " << std::strerror(errno);
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0) << "pipe: " << std::strerror(errno);
  keeper_ = ::fork();
  if (keeper_ == 0) keeper(wake[0]);
  ::close(wake[0]);
  keeper_pipe_ = wake[1];
  ASSERT_GT(keeper_, 0) << "fork: " << std::strerror(errno);
  const std::string error = make_volumes_folder();
  ASSERT_EQ(error, "");
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS): " << std::strerror(errno);
  in_namespace_ = true;
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << "making mounts private: " << std::strerror(errno);
  ASSERT_EQ(::mount("tessary-volumes", kVolumes, "tmpfs", 0, "mode=0755,size=1m"), 0)
      << "tmpfs on /Volumes: " << std::strerror(errno);
}

void MountNamespaceTest::TearDown() {
  // Unmounting releases the auto-clearing loop devices now rather than when the process ends.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  mounted_.clear();
  if (in_namespace_) ::umount2(kVolumes, MNT_DETACH);
  in_namespace_ = false;
  // Release the lock, then wake the keeper and wait until it has removed /Volumes if it could.
  if (root_lock_ >= 0) ::close(root_lock_);
  root_lock_ = -1;
  if (keeper_pipe_ >= 0) ::close(keeper_pipe_);
  keeper_pipe_ = -1;
  if (keeper_ > 0) {
    while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  keeper_ = -1;
}

std::string MountNamespaceTest::mount_volume(const std::string& name, VolumeFs fs, std::uint64_t size) {
  const std::string point = "/Volumes/" + name;
  if (::mkdir(point.c_str(), 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << point << ": " << std::strerror(errno);
    return "";
  }
  return mount_image_at(point, name, fs, size);
}

std::string MountNamespaceTest::mount_image_at(const std::string& point, const std::string& label,
                                               VolumeFs fs, std::uint64_t size) {
  const std::string image = images_.path() + "/volume-" + std::to_string(++image_count_) + ".img";
  int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ADD_FAILURE() << image << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return "";
  }
  ::close(fd);
  std::string out;
  int rc = fs == VolumeFs::Btrfs   ? run_command({"mkfs.btrfs", "-q", "-f", "-L", label, image}, &out)
           : fs == VolumeFs::Exfat ? run_command({"mkfs.exfat", "-L", label, image}, &out)
           : fs == VolumeFs::Xfs   ? run_command({"mkfs.xfs", "-q", "-f", "-L", label, image}, &out)
                                   : run_command({"mkfs.ext4", "-q", "-F", "-L", label, image}, &out);
  if (rc != 0) {
    ADD_FAILURE() << "mkfs failed (" << rc << "): " << out;
    return "";
  }
  std::vector<std::string> mount = {"mount", "-o", "loop", image, point};
  if (fs == VolumeFs::Exfat) {
    const std::string owner = std::to_string(exfat_owner);
    mount = {"mount", "-t", "exfat-fuse", "-o", "loop,uid=" + owner + ",gid=" + owner, image, point};
  }
  if (run_command(mount, &out) != 0) {
    ADD_FAILURE() << "mount " << image << " at " << point << " failed: " << out;
    return "";
  }
  mounted_.push_back(point);
  return point;
}

bool MountNamespaceTest::unmount_volume(const std::string& name) {
  const std::string point = "/Volumes/" + name;
  if (::umount2(point.c_str(), 0) != 0) {
    ADD_FAILURE() << "umount " << point << ": " << std::strerror(errno);
    return false;
  }
  mounted_.erase(std::remove(mounted_.begin(), mounted_.end(), point), mounted_.end());
  return true;
}

}  // namespace tessary::testing
