#include "pcsc/reader.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "protocol/commands.h"
#include "pcsc/contact.h"
#include "pcsc/log.h"

namespace vktl::pcsc {

namespace {

constexpr const char* kVendorName = "VKTL";
constexpr uint16_t kUsbVendor = 0x058F, kUsbProduct = 0x9720;  // the bridge
constexpr uint32_t kMaxShortApdu = 4 + 1 + 255 + 1;            // header, Lc, data, Le
constexpr auto kSettling = std::chrono::seconds(3);

// The reader's serial number as text: its bytes when they are printable
// (blanks and zero bytes at the end dropped), else in hex; empty when the
// reader has none (all 00 or all FF).
std::string serial_text(const uint8_t (&snr)[16]) {
  const bool none = std::all_of(std::begin(snr), std::end(snr), [](uint8_t b) { return b == 0; }) ||
                    std::all_of(std::begin(snr), std::end(snr), [](uint8_t b) { return b == 0xFF; });
  if (none) return {};
  size_t n = sizeof snr;
  while (n > 0 && (snr[n - 1] == 0 || snr[n - 1] == ' ')) --n;
  if (std::all_of(snr, snr + n, [](uint8_t b) { return b >= 0x21 && b < 0x7F; })) return std::string(snr, snr + n);
  std::string hex;
  char two[3];
  for (uint8_t b : snr) {
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return hex;
}

// 0xMMmmbbbb from the last "M.mm" of the status text ("... reader 2.06").
DWORD version_of(const std::string& status) {
  for (size_t at = status.size(); at-- > 0;) {
    if (status[at] != '.' || at == 0 || at + 1 >= status.size()) continue;
    size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(status[start - 1]))) --start;
    size_t end = at + 1;
    while (end < status.size() && std::isdigit(static_cast<unsigned char>(status[end]))) ++end;
    if (start == at || end == at + 1 || at - start > 3 || end - at - 1 > 3) continue;
    const unsigned major = static_cast<unsigned>(std::stoul(status.substr(start, at - start)));
    const unsigned minor = static_cast<unsigned>(std::stoul(status.substr(at + 1, end - at - 1)));
    if (major > 255 || minor > 255) continue;
    return static_cast<DWORD>(major << 24 | minor << 16);
  }
  return 0;
}

}  // namespace

RESPONSECODE Reader::open(const Settings& settings, std::unique_ptr<Reader>& out) {
  std::unique_ptr<Reader> r(new Reader(settings));
  // A reader just plugged in may take a moment before it answers.
  const auto deadline = std::chrono::steady_clock::now() + (settings.usb ? kSettling : std::chrono::seconds(0));
  for (;;) {
    const RESPONSECODE c = r->line_.ensure();
    if (c == IFD_SUCCESS) break;
    if (!r->line_.silent() || std::chrono::steady_clock::now() >= deadline) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  r->seen_generation_ = r->line_.generation();
  // The field, then the contact slot, then the SAMs: applications that show
  // only the first few readers of a driver (OpenSC shows four) still show
  // the slot a user puts a card into.
  std::string layout;
  auto add = [&](std::unique_ptr<Slot> slot) {
    layout += std::string(layout.empty() ? "" : ", ") + slot->name();
    r->slots_.push_back(std::move(slot));
  };
  auto add_contact = [&](unsigned bit, ContactSlot::Where where, int sam) {
    if (!(settings.slots & bit)) return;
    auto slot = std::make_unique<ContactSlot>(r->line_, where, sam);
    if (!slot->probe()) return;  // the reader has no such slot
    if (settings.only_cards && !slot->holds_card()) return;
    add(std::move(slot));
  };
  if (settings.slots & kFieldSlot) add(std::make_unique<FieldSlot>(r->line_, r->keys_));
  add_contact(kContactSlot, ContactSlot::Where::contact, 0);
  for (int sam = 0; sam < 4; ++sam) add_contact(kSam0Slot << sam, ContactSlot::Where::sam, sam);
  if (!r->line_.up()) return IFD_COMMUNICATION_ERROR;  // lost while finding the slots
  if (r->slots_.empty()) {
    log(Level::critical, "%s: the reader has none of the slots that slots= names", settings.path.c_str());
    return IFD_COMMUNICATION_ERROR;
  }

  Bytes status;
  if (r->line_.command(cmd::core::kStatus, {}, status) == VKTL_OK)
    r->status_.assign(status.begin(), status.begin() + static_cast<long>(std::min<size_t>(status.size(), 80)));
  r->status_.resize(std::strlen(r->status_.c_str()));
  uint8_t snr[16] = {};
  if (rf_srd_snr(r->line_.handle(), sizeof snr, snr) == VKTL_OK) r->serial_ = serial_text(snr);
  r->version_ = version_of(r->status_);
  log(Level::info, "%s: %s; slots: %s", settings.path.c_str(), r->status_.c_str(), layout.c_str());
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
    case CM_IOCTL_GET_FEATURE_REQUEST: {  // no PIN pad; the properties only
      const uint32_t c = VKTL_IOCTL_GET_TLV_PROPERTIES;
      reply = {FEATURE_GET_TLV_PROPERTIES,    4,
               static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
               static_cast<uint8_t>(c >> 8),  static_cast<uint8_t>(c)};
      break;
    }
    case VKTL_IOCTL_GET_TLV_PROPERTIES: {
      // Values least significant byte first.
      auto put = [&](uint8_t tag, uint32_t v, uint8_t size) {
        reply.push_back(tag);
        reply.push_back(size);
        for (uint8_t i = 0; i < size; ++i) reply.push_back(static_cast<uint8_t>(v >> (8 * i)));
      };
      reply.push_back(PCSCv2_PART10_PROPERTY_sFirmwareID);
      reply.push_back(0);
      for (char c : status_.substr(0, 64)) reply.push_back(static_cast<uint8_t>(c));
      reply[1] = static_cast<uint8_t>(reply.size() - 2);
      put(PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize, 0, 4);  // short APDUs only
      put(PCSCv2_PART10_PROPERTY_wIdVendor, kUsbVendor, 2);
      put(PCSCv2_PART10_PROPERTY_wIdProduct, kUsbProduct, 2);
      break;
    }
    case VKTL_IOCTL_BEEP:
      if (in.empty() || in.size() > 2) return IFD_COMMUNICATION_ERROR;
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
    case VKTL_IOCTL_STATUS:
      r = line_.command(cmd::core::kStatus, {}, reply);
      break;
    case VKTL_IOCTL_PASSTHROUGH: {
      if (!line_.settings().passthrough) {
        log(Level::error, "raw reader commands are off; add :passthrough to DEVICENAME to allow them");
        return IFD_NOT_SUPPORTED;
      }
      if (in.empty()) return IFD_COMMUNICATION_ERROR;
      Bytes answer;
      r = line_.command(in[0], in.subspan(1), answer);
      // The reader's refusal is an answer too: its status byte, no data.
      if (r >= 0) {
        reply.push_back(static_cast<uint8_t>(r));
        reply.insert(reply.end(), answer.begin(), answer.end());
        r = VKTL_OK;
      }
      break;
    }
    default:
      return IFD_NOT_SUPPORTED;
  }
  if (line_.failed(r)) {
    for (auto& s : slots_) s->forget();
    return IFD_COMMUNICATION_ERROR;
  }
  if (r != VKTL_OK) {
    log(Level::error, "control code 0x%08lX: the reader refused (code %d)", static_cast<unsigned long>(code), r);
    return IFD_COMMUNICATION_ERROR;
  }
  if (reply.size() > out_size) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::copy(reply.begin(), reply.end(), out);
  *returned = static_cast<DWORD>(reply.size());
  return IFD_SUCCESS;
}

RESPONSECODE Reader::attribute(DWORD tag, DWORD* length, uint8_t* value) const {
  auto bytes = [&](const void* data, size_t n) -> RESPONSECODE {
    if (*length < n) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (n) std::memcpy(value, data, n);
    *length = static_cast<DWORD>(n);
    return IFD_SUCCESS;
  };
  auto dword = [&](uint32_t v) {
    const uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 24)};
    return bytes(le, sizeof le);
  };
  switch (tag) {
    case SCARD_ATTR_VENDOR_NAME:
      return bytes(kVendorName, std::strlen(kVendorName) + 1);
    case SCARD_ATTR_VENDOR_IFD_TYPE:
      return status_.empty() ? IFD_ERROR_TAG : bytes(status_.c_str(), status_.size() + 1);
    case SCARD_ATTR_VENDOR_IFD_VERSION:
      return version_ ? dword(version_) : IFD_ERROR_TAG;
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
      return serial_.empty() ? IFD_ERROR_TAG : bytes(serial_.c_str(), serial_.size() + 1);
    case SCARD_ATTR_MAXINPUT:
      return dword(kMaxShortApdu);
    default:
      return IFD_ERROR_TAG;
  }
}

}  // namespace vktl::pcsc
