// The entry points pcscd calls (IFD handler API version 3). A Lun is
// 0xRRRRSSSS: reader RRRR, slot SSSS. Readers share nothing but their list:
// each has its own line, slots, keys and lock, and the library under them
// keeps a lock per handle and its process-wide values per thread or atomic.
// So calls on different readers may run at once (TAG_IFD_THREAD_SAFE), while
// the slots of one reader take turns on its line.
#include "pcsc/ifd.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pcsc/bundle.h"
#include "pcsc/log.h"
#include "pcsc/reader.h"
#include "pcsc/usb.h"

using namespace vktl::pcsc;

namespace {

// Guards the list only; never held while a reader is talked to.
std::mutex list_lock;
std::map<DWORD, std::shared_ptr<Reader>> readers;  // by the Lun's reader part
// Opening a reader takes a while (the slots are probed); the same reader's
// slots wait for it, other readers do not.
std::mutex opening_lock;

constexpr DWORD kMaxReaders = 16;

DWORD reader_of(DWORD lun) { return lun >> 16; }
size_t slot_of(DWORD lun) { return lun & 0xFFFF; }

std::shared_ptr<Reader> find(DWORD lun) {
  std::lock_guard<std::mutex> hold(list_lock);
  auto it = readers.find(reader_of(lun));
  return it == readers.end() ? nullptr : it->second;
}

// Runs f on the slot, under the reader's lock, with the line checked first.
// Exceptions (memory) never cross into pcscd.
template <class F>
RESPONSECODE on_slot(DWORD lun, F&& f) {
  try {
    const std::shared_ptr<Reader> r = find(lun);
    if (!r) return IFD_COMMUNICATION_ERROR;
    std::lock_guard<std::mutex> hold(r->calls());
    Slot* s = r->slot(slot_of(lun));
    if (!s) return IFD_COMMUNICATION_ERROR;
    if (RESPONSECODE c = r->prepare(); c != IFD_SUCCESS) return c;
    return f(*r, *s);
  } catch (...) {
    log(Level::critical, "unexpected failure in the driver");
    return IFD_COMMUNICATION_ERROR;
  }
}

// The bundle's options, read once; nullopt (logged) when they are wrong.
const std::optional<Settings>& bundle_settings() {
  static const std::optional<Settings> base = [] {
    Settings s;
    const std::string plist = own_plist();
    if (plist.empty()) return std::optional<Settings>(s);
    const auto options = plist_string(plist, "VKTLOptions");
    std::string error;
    if (options && !parse_options(*options, s, error)) {
      log(Level::critical, "%s: VKTLOptions: %s", plist.c_str(), error.c_str());
      return std::optional<Settings>();
    }
    return std::optional<Settings>(s);
  }();
  return base;
}

RESPONSECODE create(DWORD lun, const std::string& name) {
  try {
    std::lock_guard<std::mutex> opening(opening_lock);
    // pcscd opens every slot of a reader it knows the slot count of; the
    // first opening serves them all.
    if (const auto r = find(lun)) return r->slot(slot_of(lun)) ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    const auto& base = bundle_settings();
    if (!base) return IFD_COMMUNICATION_ERROR;
    std::string error;
    auto settings = parse_device_name(name, error, *base);
    if (!settings) {
      log(Level::critical, "%s", error.c_str());
      return IFD_COMMUNICATION_ERROR;
    }
    if (settings->usb) {
      settings->path = find_usb_tty(*settings->usb, error);
      if (settings->path.empty()) {
        log(Level::critical, "%s", error.c_str());
        return IFD_COMMUNICATION_ERROR;
      }
      log(Level::info, "%s: the serial port %s", name.c_str(), settings->path.c_str());
    }
    std::unique_ptr<Reader> reader;
    if (RESPONSECODE c = Reader::open(*settings, reader); c != IFD_SUCCESS) return c;
    std::lock_guard<std::mutex> hold(list_lock);
    readers[reader_of(lun)] = std::move(reader);
    return IFD_SUCCESS;
  } catch (...) {
    log(Level::critical, "unexpected failure opening %s", name.c_str());
    return IFD_COMMUNICATION_ERROR;
  }
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  if (!DeviceName) return IFD_COMMUNICATION_ERROR;
  return create(Lun, DeviceName);
}

// Without DEVICENAME pcscd gives CHANNELID: channel n is /dev/ttyS(n-1).
RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
  if (Channel == 0) {
    log(Level::critical, "CHANNELID 0 names no port; give DEVICENAME /dev/ttyUSB0 (or the reader's device) instead");
    return IFD_COMMUNICATION_ERROR;
  }
  return create(Lun, "/dev/ttyS" + std::to_string(Channel - 1));
}

// pcscd closes each slot; the first closes the reader's line, once a call
// still running on it has ended.
RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  std::shared_ptr<Reader> gone;
  {
    std::lock_guard<std::mutex> hold(list_lock);
    auto it = readers.find(reader_of(Lun));
    if (it == readers.end()) return IFD_SUCCESS;
    gone = std::move(it->second);
    readers.erase(it);
  }
  std::lock_guard<std::mutex> wait(gone->calls());
  return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  if (!Length || !Value) return IFD_ERROR_TAG;
  const std::shared_ptr<Reader> r = find(Lun);
  if (!r) return IFD_COMMUNICATION_ERROR;
  std::lock_guard<std::mutex> hold(r->calls());
  auto one_byte = [&](UCHAR v) -> RESPONSECODE {
    if (*Length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
    *Length = 1;
    Value[0] = v;
    return IFD_SUCCESS;
  };
  switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
      Slot* s = r->slot(slot_of(Lun));
      if (!s) return IFD_COMMUNICATION_ERROR;
      const Bytes& atr = s->atr();  // empty before the card is powered
      if (*Length < atr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
      *Length = static_cast<DWORD>(atr.size());
      if (!atr.empty()) std::memcpy(Value, atr.data(), atr.size());
      return IFD_SUCCESS;
    }
    case TAG_IFD_SLOTS_NUMBER:
      return one_byte(static_cast<UCHAR>(r->slot_count()));
    case TAG_IFD_SIMULTANEOUS_ACCESS:
      return one_byte(kMaxReaders);
    case TAG_IFD_THREAD_SAFE:
      return one_byte(1);  // readers share no state (above)
    case TAG_IFD_SLOT_THREAD_SAFE:
      return one_byte(0);  // a reader's slots share its line
    default:
      return r->attribute(Tag, Length, Value);
  }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR, UCHAR) {
  return on_slot(Lun, [&](Reader&, Slot& s) -> RESPONSECODE { return s.set_protocol(Protocol, Flags, PTS1); });
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  if (!AtrLength) return IFD_COMMUNICATION_ERROR;
  const DWORD room = Atr ? *AtrLength : 0;
  *AtrLength = 0;
  return on_slot(Lun, [&](Reader&, Slot& s) -> RESPONSECODE {
    const RESPONSECODE c = s.power(Action);
    if (c != IFD_SUCCESS || Action == IFD_POWER_DOWN) return c;
    // A cut ATR would mislead the application: the whole one or none.
    if (s.atr().size() > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!s.atr().empty()) std::memcpy(Atr, s.atr().data(), s.atr().size());
    *AtrLength = static_cast<DWORD>(s.atr().size());
    return c;
  });
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  if (!RxLength) return IFD_COMMUNICATION_ERROR;
  const DWORD room = *RxLength;
  *RxLength = 0;
  if (!TxBuffer || !RxBuffer) return IFD_COMMUNICATION_ERROR;
  return on_slot(Lun, [&](Reader&, Slot& s) -> RESPONSECODE {
    Bytes response;
    const RESPONSECODE c = s.transmit({TxBuffer, TxLength}, response);
    if (c != IFD_SUCCESS) return c;
    if (response.size() > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(RxBuffer, response.data(), response.size());
    *RxLength = static_cast<DWORD>(response.size());
    if (RecvPci) RecvPci->Protocol = SendPci.Protocol;
    return c;
  });
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
  DWORD ignored = 0;
  DWORD* returned = pdwBytesReturned ? pdwBytesReturned : &ignored;
  *returned = 0;
  return on_slot(Lun, [&](Reader& r, Slot&) -> RESPONSECODE {
    return r.control(dwControlCode, {TxBuffer, TxBuffer ? TxLength : 0}, RxBuffer, RxBuffer ? RxLength : 0, returned);
  });
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
  return on_slot(Lun, [&](Reader&, Slot& s) -> RESPONSECODE { return s.presence(); });
}

}  // extern "C"
