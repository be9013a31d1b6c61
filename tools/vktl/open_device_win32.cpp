// Open_Device for vktl.exe, which has the library linked in (the DLL keeps
// exactly its 176 exports and has none). As on Linux it opens the named port
// and checks the reader as Open_USB does; a bare COMn is opened under the
// device namespace (\\.\COMn), without which Windows opens only COM1..COM9.
#include <cctype>
#include <string>

#include "link/open.h"
#include "link/port.h"
#include "vktl32.h"

namespace {

bool bare_com(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return false;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
  for (size_t i = 3; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

extern "C" {

VKTL_API int32_t VKTL_CALL Open_Device(const char* path, int32_t baud) {
  if (path == nullptr) return VKTL_ERR_OPEN;
  const std::string name = bare_com(path) ? std::string("\\\\.\\") + path : std::string(path);
  const int32_t h = vktl::port::open(name.c_str(), baud);
  if (h <= 0) return h;
  const int32_t probed = vktl::link::probe_reader(h, VKTL_ERR_NO_ANSWER);
  if (probed <= 0) return probed;
  return vktl::link::identify_reader(h);
}

}  // extern "C"
