// Why no reader could be opened, on Windows: COM ports and the registry
// entries Open_USB reads rather than device nodes and groups.
#include "tools/vktl/diagnose.h"

#include "tools/vktl/survey_win32.h"
#include "vktl32.h"

namespace vktl::cli {

// A serial server address is answered first, whatever the code. With no device named, three codes
// get advice about the search; any other code goes on to the second switch, which words it as for
// a named port.
std::string diagnose_open(const std::string& device, int code, const std::function<std::string(int)>& explain) {
  const std::string& p = device;
  // rfind with position 0 matches just at the start, so this is a prefix test.
  if (device.rfind("rfc2217://", 0) == 0 || device.rfind("tcp://", 0) == 0)
    return "readers behind a serial server (rfc2217://, tcp://) are reached from the Linux vktl only; here, give "
           "the reader's COM port (a COM port redirector can provide one)";
  if (device.empty()) {
    switch (code) {
      case VKTL_ERR_NO_PORT:
        // The survey is taken now, after the failed search, so a port plugged in since then may
        // already be in it.
        return "no reader found" + registry::seen_text(registry::survey()) +
               "\n  give the reader's port with --device COMn (vktl list shows the COM ports; vktl doctor says "
               "what is wrong)";
      case VKTL_ERR_PORT_IN_USE:
        return "the reader's port is in use by another program, or this user may not open it (vktl doctor shows "
               "which port)";
      case VKTL_ERR_OPEN:
        return "the reader's port could not be opened, or no reader answered on it (see vktl doctor)";
      default:
        break;
    }
  }
  switch (code) {
    // Code 0 means the open itself worked; the message is for a port that opened but whose status
    // text then failed the maker check.
    case 0:
      return "the device is not a reader of this family (its status text has no maker tag)";
    case VKTL_ERR_PORT_IN_USE:
      return p + " is in use by another program, or this user may not open it: close the program that holds it";
    case VKTL_ERR_OPEN:
      return p +
             " could not be opened: is it the reader's port? vktl list shows the COM ports (write \\\\.\\COM10 "
             "and up in full where a program needs it)";
    case VKTL_ERR_NO_ANSWER:
      return "the port opened, but no reader answered on it (in any check mode): is the reader connected and "
             "powered, and is " +
             p + " its port?";
    case VKTL_ERR_GET_STATE:
    case VKTL_ERR_SET_STATE:
      // The library's own text lacks the port, so it is put in front.
      return p + ": " + vktl_strerror(code);
    default:
      return explain(code);
  }
}

}  // namespace vktl::cli
