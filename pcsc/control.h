// Control codes of IFDHControl (SCardControl), SCARD_CTL_CODE(3500 + n).
// Every one works on the reader, whatever slot it is sent to, also without
// a card (SCARD_SHARE_DIRECT).
//
//   VKTL_IOCTL_BEEP       in: the buzzer time, 1 or 2 bytes (most significant
//                         first; the reader's unit, milliseconds on the
//                         simulated one); out: nothing
//   VKTL_IOCTL_DISPLAY    in: decimal point position (0 none, 1 units .. 4
//                         thousands), then the number 0..9999 in 2 bytes
//                         (most significant first); out: nothing
//   VKTL_IOCTL_DISPLAY_DIGITS  in: 8 digit bytes for the 8-digit display
//                         (low nibble the digit, 0x0F blank, 0x80 the point)
//   VKTL_IOCTL_STATUS     out: the reader's status text
//   VKTL_IOCTL_PASSTHROUGH  in: a reader command code, then its data; out:
//                         the reader's status byte, then its reply data. Off
//                         unless DEVICENAME carries the passthrough option:
//                         a raw command can change keys and settings of the
//                         reader that the driver relies on.
// Errors: a wrong input length gives IFD_COMMUNICATION_ERROR, an unknown code
// or the pass-through while off IFD_NOT_SUPPORTED, a short output buffer
// IFD_ERROR_INSUFFICIENT_BUFFER.
#pragma once

#define VKTL_SCARD_CTL_CODE(code) (0x42000000 + (code))
#define VKTL_IOCTL_BEEP VKTL_SCARD_CTL_CODE(3500)
#define VKTL_IOCTL_DISPLAY VKTL_SCARD_CTL_CODE(3501)
#define VKTL_IOCTL_DISPLAY_DIGITS VKTL_SCARD_CTL_CODE(3502)
#define VKTL_IOCTL_STATUS VKTL_SCARD_CTL_CODE(3503)
#define VKTL_IOCTL_PASSTHROUGH VKTL_SCARD_CTL_CODE(3510)

// The reader's properties as PC/SC's TLV list (FEATURE_GET_TLV_PROPERTIES,
// which CM_IOCTL_GET_FEATURE_REQUEST names): the firmware text, the USB ids
// of the bridge, and short APDUs only.
#define VKTL_IOCTL_GET_TLV_PROPERTIES VKTL_SCARD_CTL_CODE(3504)
