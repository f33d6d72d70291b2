#include "support/mount_namespace.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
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

}  // namespace

void MountNamespaceTest::SetUp() {
  std::string reason;
  if (!loop_devices_work(reason)) GTEST_SKIP() << "the kernel refuses loop devices (" << reason << ")";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS): " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << "making mounts private: " << std::strerror(errno);
  // The folder itself is made once on the host (it stays, empty); what is mounted in it is private.
  if (::mkdir("/Volumes", 0755) != 0) {
    ASSERT_EQ(errno, EEXIST) << "mkdir /Volumes: " << std::strerror(errno);
  }
  ASSERT_EQ(::mount("tessary-volumes", "/Volumes", "tmpfs", 0, "mode=0755,size=1m"), 0)
      << "tmpfs on /Volumes: " << std::strerror(errno);
}

void MountNamespaceTest::TearDown() {
  // Unmounting releases the auto-clearing loop devices now rather than when the process ends.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  mounted_.clear();
  ::umount2("/Volumes", MNT_DETACH);
}

std::string MountNamespaceTest::mount_volume(const std::string& name, VolumeFs fs, std::uint64_t size) {
  const std::string image = images_.path() + "/volume-" + std::to_string(++image_count_) + ".img";
  int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ADD_FAILURE() << image << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return "";
  }
  ::close(fd);
  std::string out;
  int rc = fs == VolumeFs::Btrfs   ? run_command({"mkfs.btrfs", "-q", "-f", "-L", name, image}, &out)
           : fs == VolumeFs::Exfat ? run_command({"mkfs.exfat", "-L", name, image}, &out)
           : fs == VolumeFs::Xfs   ? run_command({"mkfs.xfs", "-q", "-f", "-L", name, image}, &out)
                                   : run_command({"mkfs.ext4", "-q", "-F", "-L", name, image}, &out);
  if (rc != 0) {
    ADD_FAILURE() << "mkfs failed (" << rc << "): " << out;
    return "";
  }
  const std::string point = "/Volumes/" + name;
  if (::mkdir(point.c_str(), 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << point << ": " << std::strerror(errno);
    return "";
  }
  std::vector<std::string> mount = {"mount", "-o", "loop", image, point};
  if (fs == VolumeFs::Exfat) mount = {"mount", "-t", "exfat-fuse", "-o", "loop", image, point};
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
