#include <string>

#include "tools/vktl/cli.h"

namespace vktl::cli {

std::string code_message(int code) {
  switch (code) {
    case VKTL_OK: return "success";
    case VKTL_ERR_HEX_CHAR: return "invalid character in hex text";
    case VKTL_ERR_SEND: return "the request could not be sent";
    case VKTL_ERR_TIMEOUT: return "no answer from the reader (time-out or broken reply)";
    case VKTL_ERR_OPEN: return "the port could not be opened, or the reader did not answer";
    case VKTL_ERR_GET_STATE: return "the port's settings could not be read";
    case VKTL_ERR_SET_STATE: return "the port could not be configured";
    case VKTL_ERR_CLOSE: return "the port could not be closed";
    case VKTL_ERR_PORT_IN_USE: return "the port is in use by another program";
    case VKTL_ERR_NULL_HANDLE: return "no reader handle";
    case VKTL_ERR_ARG: return "argument out of range or malformed";
    case VKTL_ERR_VALUE: return "value refused or value block inconsistent";
    case VKTL_ERR_VALUE_READ: return "the value block could not be read";
    case VKTL_ERR_READBACK: return "the data read back differs, or the reply did not echo the command";
    case VKTL_ERR_UNDERFLOW: return "decrement larger than the current value";
    case VKTL_ERR_OVERFLOW: return "increment would overflow the value";
    case VKTL_ERR_COMPARE: return "data read back or compared differs";
    case VKTL_ERR_PORT_READBACK: return "the port value read back differs";
    case VKTL_ERR_PPS: return "the card refused the PPS parameters";
    case VKTL_ERR_PCB: return "the card's protocol control byte differs from the one sent";
    case VKTL_ERR_CHIP_ID: return "the tag did not echo its chip identifier";
    case VKTL_ERR_AT080_AUTHEN: return "the tag did not confirm the authentication";
    case VKTL_ERR_AT080_WRITE_VAL: return "the tag did not confirm the value write";
    case VKTL_ERR_AT080_DECREMENT: return "the tag did not confirm the decrement";
    case VKTL_ERR_AT080_COMMIT: return "the tag did not confirm the commit";
    case VKTL_ERR_AT080_HALT: return "the tag did not confirm the halt";
    case VKTL_ERR_AT080_INCREMENT: return "the tag did not confirm the increment";
    case VKTL_ERR_AT080_WRITE_KEY: return "the tag did not confirm the key write";
    case VKTL_ERR_AT080_WRITE_AFI: return "the tag did not confirm the AFI write";
    case VKTL_ERR_TCL_PPS: return "the card refused the PPS request";
    case VKTL_ERR_NO_PORT: return "no reader port was found";
    case VKTL_ERR_IDENTITY: return "the device on the port failed the reader identity check";
    default:
      break;
  }
  if (code > 0 && code <= 255) return "the reader reported status " + std::to_string(code);
  return "unknown code";
}

}  // namespace vktl::cli
