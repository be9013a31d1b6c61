// Files the commands read and write, on Windows. As on POSIX, an output goes
// to a temporary file beside the target and replaces it only once written
// and flushed, so an incomplete file never takes a good one's place. The
// temporary file is opened without sharing; a card image gets the folder's
// access rules, as every file Windows creates there does.
#include <algorithm>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

std::string system_text() { return std::strerror(errno); }

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  return path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// CON, NUL, COM1, \\.\PIPE\x ...: written as they are, never replaced.
bool is_device(const std::string& path) {
  if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return true;
  std::string base = name_of(path);
  base = base.substr(0, base.find('.'));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* d : {"CON", "NUL", "PRN", "AUX", "CONIN$", "CONOUT$"})
    if (base == d) return true;
  return (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
          base[3] <= '9');
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size() - done, 1u << 20));
    const int n = _write(fd, bytes.data() + done, chunk);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> read_input_file(const std::string& path, const std::string& what, size_t most) {
  if (path.empty()) usage_error(what + ": no file named");
  struct _stat64 st;
  if (_stat64(path.c_str(), &st) != 0) file_error(what + ": cannot read " + path + ": " + system_text());
  if (st.st_mode & _S_IFDIR) file_error(what + ": " + path + " is a directory, not a file");
  if (!(st.st_mode & _S_IFREG) || is_device(path))
    file_error(what + ": " + path + " is not a regular file (a pipe or a device); give a file");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) file_error(what + ": cannot read " + path + ": " + system_text());
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  // One byte past the most the command can use tells a file that is too big.
  while (out.size() <= most) {
    const size_t n = std::fread(buf, 1, std::min(sizeof buf, most + 1 - out.size()), f);
    out.insert(out.end(), buf, buf + n);
    if (n == 0) break;
  }
  const bool failed = std::ferror(f) != 0;
  const std::string e = system_text();
  std::fclose(f);
  if (failed) file_error(what + ": cannot read " + path + ": " + e);
  if (out.size() > most)
    file_error(what + ": " + path + " is larger than " + std::to_string(most) + " bytes, the most it can use");
  return out;
}

OutputFile::OutputFile(std::string path, const std::string& what, bool) : path_(std::move(path)), what_(what) {
  if (path_.empty()) usage_error(what_ + ": no file named");
  const DWORD attributes = GetFileAttributesA(path_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    file_error(what_ + ": " + path_ + " is a directory");
  if (is_device(path_)) {
    if (_sopen_s(&fd_, path_.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
      file_error(what_ + ": cannot write " + path_ + ": " + system_text());
    direct_ = true;
    return;
  }
  const std::string stem = folder_of(path_) + "." + name_of(path_) + ".";
  for (unsigned attempt = 0; fd_ < 0; ++attempt) {
    const std::string candidate = stem + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
    if (_sopen_s(&fd_, candidate.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYRW,
                 _S_IREAD | _S_IWRITE) == 0) {
      temp_ = candidate;
      break;
    }
    fd_ = -1;
    if (errno != EEXIST || attempt > 100) file_error(what_ + ": cannot create " + path_ + ": " + system_text());
  }
  target_ = path_;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
  if (!temp_.empty()) DeleteFileA(temp_.c_str());
  temp_.clear();
}

void OutputFile::commit(std::span<const uint8_t> bytes) {
  if (fd_ < 0) file_error(what_ + ": " + path_ + " is no longer open");
  auto failed = [&](const char* doing, const std::string& e) {
    discard();
    file_error(what_ + ": " + doing + " " + path_ + " failed: " + e + (direct_ ? "" : "; nothing was replaced"));
  };
  if (!write_all(fd_, bytes)) failed("writing", system_text());
  // A console or a pipe cannot be flushed to disk; a file must be.
  if (!direct_ && _commit(fd_) != 0) failed("writing", system_text());
  const int fd = fd_;
  fd_ = -1;
  if (_close(fd) != 0) failed("closing", system_text());
  if (direct_) return;
  if (!MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    failed("replacing", "system error " + std::to_string(GetLastError()));
  temp_.clear();
}

}  // namespace vktl::cli
