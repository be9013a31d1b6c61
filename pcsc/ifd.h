// pcsc-lite's IFD handler interface, which declares its functions without C
// linkage of its own.
#pragma once

extern "C" {
#include <ifdhandler.h>
}
#include <reader.h>
