// Files the commands read and write. Outputs go to a temporary file in the
// target's folder and replace the target only once written, flushed and
// closed without error, so a full disk or a lost reader never leaves an
// incomplete file where a good one was.
//
// The path of an output is walked one name at a time from an open folder,
// the way the kernel's protected_symlinks rule would have it whether or not
// the machine turns it on: a symbolic link in a sticky or world-writable
// folder is followed only when it belongs to the user or to the folder's
// owner, so nobody can plant a link in /tmp that makes root replace a file
// elsewhere. The temporary is made in the folder reached, exclusively and
// without following a link, and renamed over the name there.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

std::string system_text() { return std::strerror(errno); }

bool write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Anyone may add names to such a folder, so what is in it is not the user's
// word alone.
bool shared_folder(const struct stat& folder) { return (folder.st_mode & (S_ISVTX | S_IWOTH)) != 0; }

// Whose entries in a shared folder can be trusted: the user's own and the
// folder owner's (as the kernel rules for links and FIFOs there have it).
bool trusted_owner(const struct stat& entry, const struct stat& folder) {
  return entry.st_uid == geteuid() || entry.st_uid == folder.st_uid;
}

void split_into(std::deque<std::string>& names, const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") parts.push_back(name);
    at = slash + 1;
  }
  names.insert(names.begin(), parts.begin(), parts.end());
}

// The open folder an output goes into and its name there. `follow`: a
// link of the kernel's own to a pipe or a socket (/dev/stdout when it is a
// pipe), which only the kernel can follow.
struct Place {
  int folder = -1;
  std::string name;
  bool follow = false;
};

bool on_procfs(int folder) {
  struct statfs fs;
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

Place find_place(const std::string& path, const std::string& what) {
  auto fail = [&](const std::string& why) -> Place { file_error(what + ": cannot create " + path + ": " + why); };
  if (path.back() == '/') file_error(what + ": " + path + " is a directory");
  std::deque<std::string> names;
  split_into(names, path);
  if (names.empty()) file_error(what + ": " + path + " is a directory");
  int folder = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fail(system_text());
  for (int links = 0; !names.empty();) {
    const std::string name = names.front();
    names.pop_front();
    struct stat st, at;
    const bool last = names.empty() && name != "..";
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (last && errno == ENOENT) return {folder, name};
      const std::string e = system_text();
      ::close(folder);
      return fail(e);
    }
    if (S_ISLNK(st.st_mode)) {
      if (::fstat(folder, &at) != 0 || (shared_folder(at) && !trusted_owner(st, at))) {
        ::close(folder);
        file_error(what + ": " + path + ": the symbolic link " + name +
                   " is another user's, in a folder anyone can write to; it is not followed (remove it or name another file)");
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target - 1);
      if (n <= 0 || ++links > 40) {
        ::close(folder);
        return fail(n <= 0 ? system_text() : std::strerror(ELOOP));
      }
      const std::string to(target, static_cast<size_t>(n));
      if (names.empty() && to[0] != '/' && on_procfs(folder)) return {folder, name, true};
      split_into(names, to);
      if (to[0] == '/') {
        ::close(folder);
        folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return fail(system_text());
      }
      if (names.empty()) {
        ::close(folder);
        file_error(what + ": " + path + " is a directory");
      }
      continue;
    }
    if (last) return {folder, name};
    const int next = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string e = system_text();
    ::close(folder);
    if (next < 0) return fail(e);
    folder = next;
  }
  ::close(folder);
  file_error(what + ": " + path + " is a directory");
}

// A name no one has yet: the temporary is never a file someone made first.
std::string temporary_name(const std::string& name) {
  uint8_t r[6] = {};
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    for (uint8_t& b : r) b = static_cast<uint8_t>(std::rand());
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string t = "." + name + ".";
  for (uint8_t b : r) t += digits[b % 36];
  return t;
}

}  // namespace

std::vector<uint8_t> read_input_file(const std::string& path, const std::string& what, size_t most) {
  if (path.empty()) usage_error(what + ": no file named");
  // Non-blocking, so a FIFO named here cannot hold the command at the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) file_error(what + ": cannot read " + path + ": " + system_text());
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    if (dir) file_error(what + ": " + path + " is a directory, not a file");
    file_error(what + ": " + path + " is not a regular file (a pipe, a device or a socket); give a file");
  }
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  // One byte past the most the command can use tells a file that is too big.
  while (out.size() <= most) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string e = system_text();
      ::close(fd);
      file_error(what + ": cannot read " + path + ": " + e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  if (out.size() > most)
    file_error(what + ": " + path + " is larger than " + std::to_string(most) + " bytes, the most it can use");
  return out;
}

OutputFile::OutputFile(std::string path, const std::string& what, bool secret) : path_(std::move(path)), what_(what) {
  if (path_.empty()) usage_error(what_ + ": no file named");
  const Place place = find_place(path_, what_);
  dir_ = place.folder;
  target_ = place.name;
  auto fail = [&](const std::string& why) {
    ::close(dir_);
    dir_ = -1;
    file_error(what_ + ": " + why);
  };
  struct stat st, at;
  if (place.follow) {
    fd_ = ::openat(dir_, target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot write " + path_ + ": " + system_text());
    direct_ = true;
    return;
  }
  if (::fstatat(dir_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) fail(path_ + " is a directory");
    if (!S_ISREG(st.st_mode)) {
      // A pipe or a device takes the bytes as they are; it cannot be replaced.
      // One someone else left in a shared folder would take them too.
      if (::fstat(dir_, &at) != 0 || (shared_folder(at) && !trusted_owner(st, at)))
        fail(path_ + " is another user's pipe or device, in a folder anyone can write to; it is not written to");
      fd_ = ::openat(dir_, target_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      struct stat now;
      if (fd_ < 0) fail("cannot write " + path_ + ": " + system_text());
      if (::fstat(fd_, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd_);
        fd_ = -1;
        fail(path_ + " changed while it was being opened; nothing was written");
      }
      direct_ = true;
      return;
    }
  }
  for (int tries = 0; fd_ < 0; ++tries) {
    temp_ = temporary_name(target_);
    fd_ = ::openat(dir_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0 && (errno != EEXIST || tries > 100)) {
      temp_.clear();
      fail("cannot create " + path_ + ": " + system_text());
    }
  }
  if (!secret) {
    // Made 0600; an ordinary output gets what the umask allows.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
  }
}

OutputFile::~OutputFile() {
  discard();
  if (dir_ >= 0) ::close(dir_);
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
  temp_.clear();
}

void OutputFile::commit(std::span<const uint8_t> bytes) {
  if (fd_ < 0) file_error(what_ + ": " + path_ + " is no longer open");
  auto failed = [&](const char* doing) {
    const std::string e = system_text();
    discard();
    file_error(what_ + ": " + doing + " " + path_ + " failed: " + e + (direct_ ? "" : "; nothing was replaced"));
  };
  if (!write_all(fd_, bytes)) failed("writing");
  // A pipe or a terminal cannot be synced; every other failure counts.
  if (fsync(fd_) != 0 && !(direct_ && (errno == EINVAL || errno == EROFS))) failed("writing");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) failed("closing");
  if (direct_) return;
  // The name in the folder reached, not the path again: a link planted
  // since is replaced, never followed.
  if (::renameat(dir_, temp_.c_str(), dir_, target_.c_str()) != 0) failed("replacing");
  temp_.clear();
}

}  // namespace vktl::cli
