// The entry points pcscd calls (IFD handler API version 3). A Lun is
// 0xRRRRSSSS: reader RRRR, slot SSSS. Every call takes one lock: the library
// under the driver keeps process-wide state without locks of its own (frame
// sequence, check mode, last reply length), so no two calls may run at
// once, on one reader or across readers.
#include "pcsc/ifd.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pcsc/log.h"
#include "pcsc/reader.h"

using namespace vktl::pcsc;

namespace {

std::mutex lock;
std::map<DWORD, std::unique_ptr<Reader>> readers;  // by the Lun's reader part

constexpr DWORD kMaxReaders = 16;

DWORD reader_of(DWORD lun) { return lun >> 16; }
size_t slot_of(DWORD lun) { return lun & 0xFFFF; }

Reader* find(DWORD lun) {
  auto it = readers.find(reader_of(lun));
  return it == readers.end() ? nullptr : it->second.get();
}

// Runs f on the slot with the line checked first. Exceptions (memory) never
// cross into pcscd.
template <class F>
RESPONSECODE on_slot(DWORD lun, F&& f) {
  std::lock_guard<std::mutex> hold(lock);
  try {
    Reader* r = find(lun);
    Slot* s = r ? r->slot(slot_of(lun)) : nullptr;
    if (!s) return IFD_COMMUNICATION_ERROR;
    if (RESPONSECODE c = r->prepare(); c != IFD_SUCCESS) return c;
    return f(*r, *s);
  } catch (...) {
    log(Level::critical, "unexpected failure in the driver");
    return IFD_COMMUNICATION_ERROR;
  }
}

RESPONSECODE create(DWORD lun, const std::string& name) {
  std::lock_guard<std::mutex> hold(lock);
  try {
    // pcscd opens every slot of a reader it knows the slot count of; the
    // first opening serves them all.
    if (Reader* r = find(lun)) return r->slot(slot_of(lun)) ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    std::string error;
    const auto settings = parse_device_name(name, error);
    if (!settings) {
      log(Level::critical, "%s", error.c_str());
      return IFD_COMMUNICATION_ERROR;
    }
    std::unique_ptr<Reader> reader;
    if (RESPONSECODE c = Reader::open(*settings, reader); c != IFD_SUCCESS) return c;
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

// pcscd closes each slot; the first closes the reader's line.
RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  std::lock_guard<std::mutex> hold(lock);
  readers.erase(reader_of(Lun));
  return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  std::lock_guard<std::mutex> hold(lock);
  if (!Length || !Value) return IFD_ERROR_TAG;
  Reader* r = find(Lun);
  if (!r) return IFD_COMMUNICATION_ERROR;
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
      if (*Length < s->atr().size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
      *Length = static_cast<DWORD>(s->atr().size());
      std::memcpy(Value, s->atr().data(), s->atr().size());
      return IFD_SUCCESS;
    }
    case TAG_IFD_SLOTS_NUMBER:
      return one_byte(static_cast<UCHAR>(r->slot_count()));
    case TAG_IFD_SIMULTANEOUS_ACCESS:
      return one_byte(kMaxReaders);
    case TAG_IFD_THREAD_SAFE:
    case TAG_IFD_SLOT_THREAD_SAFE:
      // No: the library keeps unsynchronised process-wide state, and pcscd
      // must not call on two slots or two readers at once. Once calls on
      // different handles may run side by side, readers can answer 1 here.
      return one_byte(0);
    default:
      return IFD_ERROR_TAG;
  }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR, UCHAR) {
  return on_slot(Lun, [&](Reader&, Slot& s) -> RESPONSECODE { return s.set_protocol(Protocol, Flags, PTS1); });
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  if (!AtrLength) return IFD_COMMUNICATION_ERROR;
  const DWORD room = *AtrLength;
  *AtrLength = 0;
  return on_slot(Lun, [&](Reader&, Slot& s) -> RESPONSECODE {
    const RESPONSECODE c = s.power(Action);
    if (c != IFD_SUCCESS || Action == IFD_POWER_DOWN) return c;
    const size_t n = std::min<size_t>({s.atr().size(), MAX_ATR_SIZE, room});
    if (Atr) std::memcpy(Atr, s.atr().data(), n);
    *AtrLength = static_cast<DWORD>(n);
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
