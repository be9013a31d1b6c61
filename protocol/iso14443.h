// Command codes of ISO 14443-4 CPU cards, type B cards, and the SAM and
// contact-card slots (see protocol/commands.h).
#pragma once

#include "protocol/commands.h"

namespace vktl::cmd::iso14443 {

// Contactless CPU cards (T=CL).
inline constexpr uint8_t kSeekOrMf2 = 0x58;  // no data: seek; 3 + L bytes: an mf2 frame
inline constexpr uint8_t kTclPps = 0x59;
inline constexpr uint8_t kProReset = 0x5A;
inline constexpr uint8_t kProTransfer = 0x5B;
inline constexpr uint8_t kProHalt = 0x5C;
inline constexpr uint8_t kAts = 0x6A;
inline constexpr uint8_t kPps = 0x6B;
inline constexpr uint8_t kBlock = 0x6C;

// Type B.
inline constexpr uint8_t kSelectProtocol = 0x60;
inline constexpr uint8_t kRequestB = 0x61;
inline constexpr uint8_t kAttrib = 0x63;
inline constexpr uint8_t kFrame = 0x64;  // 3 header bytes and L, then the frame

// The SAM in slot 0 and the contact CPU card, on codes of their own.
inline constexpr uint8_t kSamReset = 0x3C;
inline constexpr uint8_t kSamTransfer = 0x3D;
inline constexpr uint8_t kSamOff = 0x3E;
inline constexpr uint8_t kCpuReset = 0x5D;
inline constexpr uint8_t kCpuTransfer = 0x5E;

// The slot-selecting commands take their code from a table indexed by slot.
// Standard model: two consecutive codes per slot, reset then exchange, from
// 0x08; PPS for slots 0 and 1; an exchange with the answer length wanted.
inline constexpr uint8_t kSelReset[] = {0x08, 0x0A, 0x0C, 0x0E};
inline constexpr uint8_t kSelTransfer[] = {0x09, 0x0B, 0x0D, 0x0F};
inline constexpr uint8_t kSelPps[] = {0x10, 0x11};
inline constexpr uint8_t kSelTrans[] = {0x20, 0x22, 0x24, 0x26};
// ARM model: three consecutive codes per slot, reset, exchange, PPS, from
// 0x08, 0x0B, 0x18 and 0x1B.
inline constexpr uint8_t kArmReset[] = {0x08, 0x0B, 0x18, 0x1B};
inline constexpr uint8_t kArmTransfer[] = {0x09, 0x0C, 0x19, 0x1C};
inline constexpr uint8_t kArmPps[] = {0x0A, 0x0D, 0x1A, 0x1D};

inline constexpr Named kNames[] = {
    {kSeekOrMf2, "seek card or mf2 frame"},
    {kTclPps, "tcl pps"},
    {kProReset, "tcl reset"},
    {kProTransfer, "tcl transfer"},
    {kProHalt, "tcl halt"},
    {kAts, "ats"},
    {kPps, "pps"},
    {kBlock, "tcl block"},
    {kSelectProtocol, "select protocol"},
    {kRequestB, "reqb"},
    {kAttrib, "attrib"},
    {kFrame, "type b frame"},
    {kSamReset, "sam reset"},
    {kSamTransfer, "sam transfer"},
    {kSamOff, "sam off"},
    {kCpuReset, "contact cpu reset"},
    {kCpuTransfer, "contact cpu transfer"},
    {kSelReset[0], "sam slot 0 reset"},
    {kSelReset[1], "sam slot 1 reset"},
    {kSelReset[2], "sam slot 2 reset"},
    {kSelReset[3], "sam slot 3 reset"},
    {kSelTransfer[0], "sam slot 0 transfer"},
    {kSelTransfer[1], "sam slot 1 transfer"},
    {kSelTransfer[2], "sam slot 2 transfer"},
    {kSelTransfer[3], "sam slot 3 transfer"},
    {kSelPps[0], "sam slot 0 pps"},
    {kSelPps[1], "sam slot 1 pps"},
    {kSelTrans[0], "sam slot 0 apdu"},
    {kSelTrans[1], "sam slot 1 apdu"},
    {kSelTrans[2], "sam slot 2 apdu"},
    {kSelTrans[3], "sam slot 3 apdu"},
    {kArmReset[0], "arm slot 0 reset"},
    {kArmReset[1], "arm slot 1 reset"},
    {kArmReset[2], "arm slot 2 reset"},
    {kArmReset[3], "arm slot 3 reset"},
    {kArmTransfer[0], "arm slot 0 transfer"},
    {kArmTransfer[1], "arm slot 1 transfer"},
    {kArmTransfer[2], "arm slot 2 transfer"},
    {kArmTransfer[3], "arm slot 3 transfer"},
    {kArmPps[0], "arm slot 0 pps"},
    {kArmPps[1], "arm slot 1 pps"},
    {kArmPps[2], "arm slot 2 pps"},
    {kArmPps[3], "arm slot 3 pps"},
};

// The requests that carry an APDU to a card, a SAM or a contact card, each
// in its layout (protocol/apdu_secret.h says which APDUs carry a secret). A
// code two reader models use for different requests is read in each layout
// whose length byte fits.
inline constexpr Secret kSecrets[] = {
    hide_apdu(kProTransfer, 3, 4),  // four header bytes, the last the APDU's length
    hide_tcl_apdu(kFrame, 4, 3),    // four header bytes and L, then a type B block
    hide_tcl_apdu(kBlock, 0),       // a block behind its PCB
    hide_t1_apdu(kSamTransfer),
    hide_t1_apdu(kCpuTransfer),
    hide_t1_apdu(kSelTransfer[0]),
    hide_t1_apdu(kSelTransfer[1]),
    hide_t1_apdu(kSelTransfer[2]),
    hide_t1_apdu(kSelTransfer[3]),
    hide_apdu(kSelTrans[0], 0, 2),  // L and the answer length wanted, then the APDU
    hide_apdu(kSelTrans[1], 0, 2),
    hide_apdu(kSelTrans[2], 0, 2),
    hide_apdu(kSelTrans[3], 0, 2),
    hide_apdu(kArmTransfer[0], 0, 1),  // L, then the APDU
    hide_apdu(kArmTransfer[1], 0, 1),
    hide_apdu(kArmTransfer[2], 0, 1),
    hide_apdu(kArmTransfer[3], 0, 1),
};

}  // namespace vktl::cmd::iso14443
