/*
 * Builds a reader from its settings by opening the line and probing for slots, then carries out
 * control codes on it. The slots share the line, and the field slot also gets the key store. Calls
 * are expected to run prepare() first: it reopens a dropped line and makes every slot forget its
 * card when the line's generation has moved on. A line failure during a control code has the same
 * effect on the slots at once.
 */
#include "pcsc/reader.h"


#include <algorithm>
#include <string>

#include "link/exchange.h"
#include "pcsc/contact.h"
#include "pcsc/log.h"

namespace vktl::pcsc {

RESPONSECODE Reader::open(const Settings& settings, std::unique_ptr<Reader>& out) {
  std::unique_ptr<Reader> r(new Reader(settings));
  if (RESPONSECODE c = r->line_.ensure(); c != IFD_SUCCESS) return c;
  // Taking over the generation of this first opening keeps the next prepare() from treating it as
  // a reopening.
  r->seen_generation_ = r->line_.generation();
  // The field is added without a probe and so always has index 0.
  r->slots_.push_back(std::make_unique<FieldSlot>(r->line_, r->keys_));
  std::string layout = "field";
  // A slot that does not answer is destroyed here and leaves no gap. With only the second SAM slot
  // and the contact slot present, they get indexes 1 and 2.
  auto add = [&](std::unique_ptr<ContactSlot> slot) {
    if (!slot->probe()) return;
    layout += std::string(", ") + slot->name();
    r->slots_.push_back(std::move(slot));
  };
  for (int sam = 0; sam < 4; ++sam) add(std::make_unique<ContactSlot>(r->line_, ContactSlot::Where::sam, sam));
  add(std::make_unique<ContactSlot>(r->line_, ContactSlot::Where::contact, 0));
  if (!r->line_.up()) return IFD_COMMUNICATION_ERROR;  // lost while finding the slots

  uint8_t status[256] = {};
  rf_get_status(r->line_.handle(), status);
  // At most 80 bytes of the status go into the log line.
  const std::string text(reinterpret_cast<char*>(status), std::min<size_t>(static_cast<size_t>(rf_get_datalen()), 80));
  log(Level::info, "%s: %s; slots: %s", settings.path.c_str(), text.c_str(), layout.c_str());
  out = std::move(r);
  return IFD_SUCCESS;
}

RESPONSECODE Reader::prepare() {
  if (RESPONSECODE c = line_.ensure(); c != IFD_SUCCESS) return c;
  if (line_.generation() != seen_generation_) {
    // Opened anew: the reader may have been replaced or powered off.
    for (auto& s : slots_) s->forget();
    // Recorded only after all slots were told, so they forget once per reopening.
    seen_generation_ = line_.generation();
  }
  return IFD_SUCCESS;
}

RESPONSECODE Reader::control(DWORD code, std::span<const uint8_t> in, uint8_t* out, DWORD out_size, DWORD* returned) {
  *returned = 0;
  const ReaderHandle h = line_.handle();
  int16_t r = VKTL_OK;
  Bytes reply;
  switch (code) {
    case CM_IOCTL_GET_FEATURE_REQUEST:  // no PIN pad, no display features of PC/SC's own
      return IFD_SUCCESS;
    case VKTL_IOCTL_BEEP:
      if (in.empty() || in.size() > 2) return IFD_COMMUNICATION_ERROR;
      // One byte is the value itself; two are read high byte first, so 01 2C gives 300.
      r = rf_beep(h, in.size() == 1 ? in[0] : static_cast<uint32_t>(in[0]) << 8 | in[1]);
      break;
    case VKTL_IOCTL_DISPLAY:
      if (in.size() != 3) return IFD_COMMUNICATION_ERROR;
      r = rf_disp(h, in[0], static_cast<uint32_t>(in[1]) << 8 | in[2]);
      break;
    case VKTL_IOCTL_DISPLAY_DIGITS: {
      if (in.size() != 8) return IFD_COMMUNICATION_ERROR;
      uint8_t digits[8];
      std::copy(in.begin(), in.end(), digits);
      r = rf_disp8(h, 8, digits);
      break;
    }
    case VKTL_IOCTL_STATUS: {
      uint8_t text[256] = {};
      r = rf_get_status(h, text);
      if (r == VKTL_OK) reply.assign(text, text + rf_get_datalen());
      break;
    }
    case VKTL_IOCTL_PASSTHROUGH: {
      if (!line_.settings().passthrough) {
        log(Level::error, "raw reader commands are off; add :passthrough to DEVICENAME to allow them");
        return IFD_NOT_SUPPORTED;
      }
      if (in.empty()) return IFD_COMMUNICATION_ERROR;
      link::Scratch answer;
      // The first input byte is the command code and the rest its data; the reply starts with the
      // status byte.
      r = link::exchange(h, in[0], in.subspan(1), answer);
      // The reader's refusal is an answer too: its status byte, no data.
      if (r >= 0) {
        reply.push_back(static_cast<uint8_t>(r));
        if (r == VKTL_OK) reply.insert(reply.end(), answer.bytes.begin(), answer.bytes.begin() + rf_get_datalen());
        r = VKTL_OK;
      }
      break;
    }
    default:
      return IFD_NOT_SUPPORTED;
  }
  // Must come before the general refusal check, which would report the error but leave the dead
  // line open.
  if (line_.failed(r)) {
    for (auto& s : slots_) s->forget();
    return IFD_COMMUNICATION_ERROR;
  }
  if (r != VKTL_OK) {
    log(Level::error, "control code 0x%08lX: the reader refused (code %d)", static_cast<unsigned long>(code), r);
    return IFD_COMMUNICATION_ERROR;
  }
  // Checked after the command has run, so a buffer that is too small loses the reply but does not
  // undo the command.
  if (reply.size() > out_size) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::copy(reply.begin(), reply.end(), out);
  *returned = static_cast<DWORD>(reply.size());
  return IFD_SUCCESS;
}

}  // namespace vktl::pcsc
