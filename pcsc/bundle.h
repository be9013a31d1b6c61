// The driver's bundle: pcscd loads Contents/Linux/libifd_vktl.so of
// ifd-vktl.bundle for the reader's USB ids, and Contents/Info.plist holds,
// beside what pcscd reads, the key VKTLOptions: DEVICENAME options (see
// settings.h) for every reader of this driver, so that readers found by
// hotplug, which come with no options, can have some.
#pragma once

#include <optional>
#include <string>

namespace vktl::pcsc {

// The <string> after <key>key</key> in the property list at path, read
// bounded; nullopt when the file or the key is not there.
std::optional<std::string> plist_string(const std::string& path, const std::string& key);

// The Info.plist beside the loaded driver (../Info.plist from its folder),
// or empty when the driver was not loaded from a bundle.
std::string own_plist();

}  // namespace vktl::pcsc
