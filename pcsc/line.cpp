#include "pcsc/line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pcsc/log.h"

namespace vktl::pcsc {

bool is_link_failure(int code) {
  switch (code) {
    case VKTL_ERR_SEND:
    case VKTL_ERR_TIMEOUT:
    case VKTL_ERR_OPEN:
    case VKTL_ERR_GET_STATE:
    case VKTL_ERR_SET_STATE:
    case VKTL_ERR_CLOSE:
    case VKTL_ERR_PORT_IN_USE:
    case VKTL_ERR_NULL_HANDLE:
      return true;
    default:
      return false;
  }
}

int16_t Line::command(uint8_t code, std::span<const uint8_t> request, std::vector<uint8_t>& reply) const {
  uint8_t answer[256];  // holds any reply
  uint32_t received = 0;
  // The door only reads its data argument.
  const int16_t r = vktl_command(handle_, code, const_cast<uint8_t*>(request.data()),
                                 static_cast<uint32_t>(request.size()), answer, sizeof answer, &received);
  reply.assign(answer, answer + (r == VKTL_OK ? std::min<size_t>(received, sizeof answer) : 0));
  return r;
}

RESPONSECODE Line::ensure() {
  if (up()) return IFD_SUCCESS;
  const char* path = settings_.path.c_str();
  const int32_t h = Open_Device(path, settings_.baud);
  if (h > 0) {
    handle_ = h;
    ++generation_;
    last_refusal_ = 0;
    log(Level::info, "%s: reader open at %d baud", path, settings_.baud);
    return IFD_SUCCESS;
  }
  // Told once until the cause changes: pcscd asks again at every poll.
  if (last_refusal_ != h) {
    if (h == 0 || h == VKTL_ERR_IDENTITY)
      log(Level::error, "%s: the device answers but is not a VKTL reader (code %d)", path, h);
    else if (h == VKTL_ERR_PORT_IN_USE)
      log(Level::error, "%s: the port is held by another program; stop it (for example vktl or a serial console)",
          path);
    else if (h == VKTL_ERR_NO_DEVICE)
      log(Level::error, "%s: %s; waiting for the reader to come back", path, vktl_strerror(h));
    else if (h == VKTL_ERR_TIMEOUT || h == VKTL_ERR_SEND || h == VKTL_ERR_NO_ANSWER)
      log(Level::error, "%s: no reader answers (code %d); check the cable, the reader's power and the baud rate", path,
          h);
    else log(Level::error, "%s: %s (code %d)", path, vktl_strerror(h), h);
  }
  last_refusal_ = h;
  return h == VKTL_ERR_NO_DEVICE ? IFD_NO_SUCH_DEVICE : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE Line::lost_code() const {
  // A URL's server may come back; only a device node can be gone.
  if (is_url(settings_.path)) return IFD_COMMUNICATION_ERROR;
  struct stat st {};
  return ::stat(settings_.path.c_str(), &st) == 0 ? IFD_COMMUNICATION_ERROR : IFD_NO_SUCH_DEVICE;
}

bool Line::failed(int code) {
  // Other codes, such as a card's refusal, leave the line open.
  if (!is_link_failure(code)) return false;
  log(Level::error, "%s: the line failed (code %d); it is opened again on the next call", settings_.path.c_str(), code);
  close();
  return true;
}

void Line::close() {
  if (handle_ > 0) Close_USB(handle_);
  handle_ = 0;
}

}  // namespace vktl::pcsc
