// The dump image (raw blocks, 1024 bytes for 1K, 4096 for 4K) and the
// sidecars beside it: IMAGE.unread, the blocks the dump could not read, and
// IMAGE.keys, the keys it knew. Both are plain text, one entry a line, '#'
// starting a comment.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "tools/vktl/mifare.h"

namespace vktl::cli::mf {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string uid_hex(uint32_t s) {
  const uint8_t b[4] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16),
                        static_cast<uint8_t>(s >> 24)};
  return to_hex(b, 4);
}

std::string unread_list_of(const std::string& image) { return image + ".unread"; }
std::string key_record_of(const std::string& image) { return image + ".keys"; }

std::vector<int> read_unread_list(const std::string& image, int blocks) {
  const std::string path = unread_list_of(image);
  if (!exists(path)) return {};
  const auto bytes = read_input_file(path, "the list of blocks the dump did not read", 64 * 1024);
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  std::string line;
  std::vector<int> out;
  for (int n = 1; std::getline(lines, line); ++n) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    char* end = nullptr;
    const long b = std::strtol(word.c_str(), &end, 10);
    if (*end != '\0' || b < 0 || b >= blocks)
      file_error(path + ", line " + std::to_string(n) + ": not a block number 0 to " + std::to_string(blocks - 1) +
                 "; the image is not restored");
    out.push_back(static_cast<int>(b));
  }
  return out;
}

std::string unread_list_text(const std::string& uid, const std::vector<int>& blocks) {
  std::string list = "# blocks the dump of card " + uid + " could not read; vktl mf restore leaves them alone\n";
  for (int b : blocks) list += std::to_string(b) + "\n";
  return list;
}

std::string key_record_text(const std::string& uid, const KnownKeys& keys, const std::vector<char>& opened_with) {
  std::string text = "# keys of card " + uid +
                     " that the dump knew; a trailer key not listed is unknown and mf restore does not write it\n"
                     "# SECTOR KEY; the key that opened the sector comes first; a key file for mf restore --keys\n";
  for (size_t s = 0; s < keys.a.size(); ++s) {
    auto line = [&](const std::optional<Key>& k, char type) {
      if (k) text += std::to_string(s) + " " + type + ":" + to_hex(k->data(), k->size()) + "\n";
    };
    if (s < opened_with.size() && opened_with[s] == 'B') {
      line(keys.b[s], 'B');
      line(keys.a[s], 'A');
    } else {
      line(keys.a[s], 'A');
      line(keys.b[s], 'B');
    }
  }
  return text;
}

std::optional<KnownKeys> read_key_record(const std::string& image, int sectors) {
  const std::string path = key_record_of(image);
  if (!exists(path)) return std::nullopt;
  KnownKeys out(sectors);
  for (const KeyChoice& k : read_key_file(path, "the keys the dump knew")) {
    // A bare key or one for no sector says nothing about a sector's key.
    if (k.sector < 0 || k.sector >= sectors) continue;
    (k.key_b ? out.b : out.a)[static_cast<size_t>(k.sector)] = k.key;
  }
  return out;
}

OutputFiles::OutputFiles(const std::string& path)
    : target(path),
      image(path, "-o", true),
      unread(unread_list_of(path), "-o"),
      keys(key_record_of(path), "-o", true) {}

void OutputFiles::commit(std::span<const uint8_t> bytes, const std::vector<int>& unread_blocks,
                         const std::string& key_record, const std::string& uid) {
  if (unread_blocks.empty()) {
    unread.discard();
    ::unlink(unread_list_of(target).c_str());  // a list left by an earlier, incomplete dump
  } else {
    const std::string list = unread_list_text(uid, unread_blocks);
    unread.commit({reinterpret_cast<const uint8_t*>(list.data()), list.size()});
  }
  ::unlink(key_record_of(target).c_str());
  image.commit(bytes);
  keys.commit({reinterpret_cast<const uint8_t*>(key_record.data()), key_record.size()});
}

std::optional<ImageOnDisk> image_on_disk(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size != 1024 && st.st_size != 4096) return std::nullopt;
  const auto image = read_input_file(path, "the image already at " + path, 4096);
  if (image.size() != 1024 && image.size() != 4096) return std::nullopt;
  const int blocks = static_cast<int>(image.size() / 16);
  std::vector<int> unread;
  try {
    unread = read_unread_list(path, blocks);
  } catch (const Error&) {
    unread.clear();  // a list that cannot be read: take the image as whole, so it is kept
  }
  std::sort(unread.begin(), unread.end());
  unread.erase(std::unique(unread.begin(), unread.end()), unread.end());
  ImageOnDisk out;
  out.read_blocks = blocks - static_cast<int>(unread.size());
  // Zeros in block 0 are no card's number: an image an older tool wrote
  // for a dump that read nothing.
  const bool zeros = std::all_of(image.begin(), image.begin() + 16, [](uint8_t b) { return b == 0; });
  if (!zeros && std::find(unread.begin(), unread.end(), 0) == unread.end()) out.uid = to_hex(image.data(), 4);
  return out;
}

}  // namespace vktl::cli::mf
