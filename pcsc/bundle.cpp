/*
 * Finds the property list beside the loaded driver and takes single string values out of such a
 * file by plain text search, with no XML parser.
 */
#include "pcsc/bundle.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

namespace vktl::pcsc {
namespace {

constexpr size_t kMaxPlist = 64 * 1024;

// The casts matter: isspace is undefined for negative values, which bytes above 7F become where
// char is signed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> plist_string(const std::string& path, const std::string& key) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(kMaxPlist, '\0');
  size_t got = 0;
  // Short reads are continued; end of file, an error or a full buffer ends the loop, and what has
  // arrived is searched.
  for (ssize_t n; got < text.size() && (n = ::read(fd, text.data() + got, text.size() - got)) > 0;)
    got += static_cast<size_t>(n);
  ::close(fd);
  text.resize(got);
  const std::string tag = "<key>" + key + "</key>";
  const size_t at = text.find(tag);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = trim(std::string_view(text).substr(at + tag.size()));
  // An empty element is a value, unlike nullopt.
  if (rest.starts_with("<string/>")) return std::string();
  constexpr std::string_view kOpen = "<string>", kClose = "</string>";
  if (!rest.starts_with(kOpen)) return std::nullopt;
  rest.remove_prefix(kOpen.size());
  const size_t end = rest.find(kClose);
  if (end == std::string_view::npos) return std::nullopt;
  // Copied out, since the view points into the local text.
  return std::string(trim(rest.substr(0, end)));
}

std::string own_plist() {
  Dl_info info{};
  // The function's own address leads dladdr to the shared object containing it.
  if (!dladdr(reinterpret_cast<void*>(&own_plist), &info) || !info.dli_fname) return {};
  const std::string so = info.dli_fname;
  const size_t slash = so.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string dir = so.substr(0, slash);  // .../Contents/Linux
  const size_t up = dir.rfind('/');
  // For example, /a/Contents/Linux/x.so gives /a/Contents/Info.plist.
  if (up == std::string::npos || dir.substr(up + 1) != "Linux") return {};
  return dir.substr(0, up) + "/Info.plist";
}

}  // namespace vktl::pcsc
