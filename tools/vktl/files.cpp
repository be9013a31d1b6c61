// Files the commands read and write. Outputs go to a temporary file in the
// target's folder and replace the target only once written, flushed and
// closed without error, so a full disk or a lost reader never leaves an
// incomplete file where a good one was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

std::string system_text() { return std::strerror(errno); }

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

}  // namespace

std::vector<uint8_t> read_input_file(const std::string& path, const std::string& what) {
  struct stat st;
  if (path.empty()) usage_error(what + ": no file named");
  if (::stat(path.c_str(), &st) != 0) file_error(what + ": cannot read " + path + ": " + system_text());
  if (S_ISDIR(st.st_mode)) file_error(what + ": " + path + " is a directory, not a file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) file_error(what + ": cannot read " + path + ": " + system_text());
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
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
  return out;
}

OutputFile::OutputFile(std::string path, const std::string& what, bool secret) : path_(std::move(path)), what_(what) {
  if (path_.empty()) usage_error(what_ + ": no file named");
  struct stat st;
  std::string target = path_;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Write where the link leads, leaving the link in place.
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved)) target = resolved;
  }
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) file_error(what_ + ": " + path_ + " is a directory");
    if (!S_ISREG(st.st_mode)) {
      // A pipe or a device takes the bytes as they are; it cannot be replaced.
      fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) file_error(what_ + ": cannot write " + path_ + ": " + system_text());
      direct_ = true;
      return;
    }
  }
  std::string tmpl = folder_of(target) + "/." + name_of(target) + ".XXXXXX";
  fd_ = mkstemp(tmpl.data());
  if (fd_ < 0) file_error(what_ + ": cannot create " + path_ + ": " + system_text());
  temp_ = tmpl;
  if (!secret) {
    // mkstemp makes 0600; an ordinary output gets what the umask allows.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
  }
  target_ = target;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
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
  if (::rename(temp_.c_str(), target_.c_str()) != 0) failed("replacing");
  temp_.clear();
}

}  // namespace vktl::cli
