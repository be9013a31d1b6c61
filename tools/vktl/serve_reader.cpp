/*
 * Carries out the card operations that pages ask for, and runs the one thread that uses the reader
 * for them. An operation takes its arguments from JSON, talks to the card and returns JSON, or
 * throws Error, which error_object turns into the error member of the answer. The worker's loop
 * takes queued jobs first and looks at the field between them while somebody listens or waits.
 * mutex_ guards the queue, the listener, the waiters and the flags, and is released while the
 * reader is in use.
 */
#include "tools/vktl/serve_reader.h"

#include "tools/vktl/field_json.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "protocol/mifare_layout.h"

namespace vktl::cli::serve {
namespace {

using Clock = std::chrono::steady_clock;

// ---- arguments from a page ---------------------------------------------------

long number(const json& params, const char* name, long min, long max) {
  // The iterator is used right after the test, so this relies on usage_error not returning. A
  // fraction such as 3.5 or a number in quotes is refused rather than converted.
  const auto it = params.find(name);
  if (it == params.end() || !it->is_number_integer()) usage_error(std::string(name) + ": give a whole number");
  const long v = it->get<long>();
  if (v < min || v > max)
    usage_error(std::string(name) + " must be " + std::to_string(min) + " to " + std::to_string(max));
  return v;
}

std::string text(const json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end() || !it->is_string()) usage_error(std::string(name) + ": give a string");
  return it->get<std::string>();
}

// A MIFARE Classic key with its type: b is false for key A and true for key B.
struct Key {
  bool b = false;
  std::array<uint8_t, 6> bytes{};
};

// "A:HEX", "B:HEX", or a bare HEX tried as key A and then as key B, as on
// the command line. The key itself is never put into a message.
std::vector<Key> keys(const json& params) {
  const auto it = params.find("keys");
  if (it == params.end() || !it->is_array() || it->empty() || it->size() > 32)
    usage_error("keys: give a list of 1 to 32 keys, each \"A:HEX\", \"B:HEX\" or \"HEX\"");
  std::vector<Key> out;
  for (size_t i = 0; i < it->size(); ++i) {
    const json& k = (*it)[i];
    const std::string what = "key " + std::to_string(i + 1);
    if (!k.is_string()) usage_error(what + ": give \"A:HEX\", \"B:HEX\" or \"HEX\"");
    std::string s = k.get<std::string>();
    std::vector<bool> types = {false, true};
    // The colon in second place tells a type prefix from a bare key that merely begins with the
    // hex digit A or B.
    if (s.size() > 2 && s[1] == ':' && (s[0] == 'A' || s[0] == 'a' || s[0] == 'B' || s[0] == 'b')) {
      types = {s[0] == 'B' || s[0] == 'b'};
      s = s.substr(2);
    }
    const auto bytes = exact_hex(s, 6, what);
    for (bool b : types) {
      Key key{b, {}};
      std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
      out.push_back(key);
    }
  }
  return out;
}

// ---- cards --------------------------------------------------------------------

int blocks_of(uint8_t sak) { return (sak & 0x18) == 0x18 ? 256 : (sak & 0x7F) == 0x09 ? 20 : 64; }
using mifare_layout::blocks_in;
using mifare_layout::first_block;
using mifare_layout::is_trailer;
using mifare_layout::sector_of;

// What activation learns of a card. uid is the hex text of the four serial bytes, and serial is
// the same bytes as a number, in the form rf_select takes. atqa is kept in the order users read
// it.
struct TypeA {
  std::string uid;
  uint8_t atqa[2] = {};
  uint8_t sak = 0;
  uint32_t serial = 0;
};

// Wakes and selects the type A card in the field (a halted one too).
TypeA activate(Context& ctx) {
  const ReaderHandle h = ctx.reader();
  TypeA card;
  unsigned char tag[2] = {}, serial[4] = {}, answer[256] = {};
  ctx.check("asking for a card", rf_request(h, 1, tag), Hint::card);
  ctx.check("anticollision", rf_anticoll(h, 0, serial), Hint::card);
  // The first byte is the least significant: 01 02 03 04 becomes 0x04030201. The cast on the last
  // byte keeps a value of 0x80 or more from being shifted into the sign bit of an int.
  card.serial = static_cast<uint32_t>(serial[0] | serial[1] << 8 | serial[2] << 16 | static_cast<uint32_t>(serial[3]) << 24);
  ctx.check("selecting the card", rf_select(h, card.serial, answer), Hint::card);
  card.uid = to_hex(serial, 4);
  // The reader gives the tag type low byte first; users know ATQA as 00 04.
  card.atqa[0] = tag[1];
  card.atqa[1] = tag[0];
  card.sak = answer[0];
  return card;
}

// The first of keys that opens the sector of block on the active card: its
// index in the page's list and its type. The card is woken again after each
// refusal, which ends its transaction.
std::optional<std::pair<size_t, bool>> authenticate(Context& ctx, const std::vector<Key>& keys, int block,
                                                    const TypeA& card) {
  const ReaderHandle h = ctx.reader();
  const int sector = sector_of(block);
  const uint32_t group = static_cast<uint32_t>(mifare_layout::key_group_of(block));
  for (size_t i = 0; i < keys.size(); ++i) {
    Key k = keys[i];
    const int r = rf_authentication_key(h, k.b ? 4 : 0, group, k.bytes.data());
    if (r == 0) return std::make_pair(i, k.b);
    // Zero means the key fits and a negative code ends the operation. Any other result counts as a
    // refused key, and the next one is tried after the card has been woken.
    if (r < 0) ctx.fail("authenticating sector " + std::to_string(sector), r);
    const TypeA again = activate(ctx);
    // The remaining keys must be tried on the card the operation began with. If another card
    // answers, stopping here keeps data of two cards from being mixed under one uid.
    if (again.uid != card.uid) throw Error(kExitRefused, "the card changed", "authenticating");
  }
  return std::nullopt;
}

// A value block: the value, its inverse and itself again, then the address
// byte pattern.
std::optional<int64_t> value_of(const uint8_t* b) {
  uint32_t v, inv, v2;
  std::memcpy(&v, b, 4);
  std::memcpy(&inv, b + 4, 4);
  std::memcpy(&v2, b + 8, 4);
  // On a little-endian machine the value 5 is stored as 05 00 00 00, FA FF FF FF, 05 00 00 00, and
  // address bytes such as 10 EF 10 EF pass the rest of the test. A data block that does not keep
  // this pattern simply has no value.
  if (v != v2 || v != ~inv || b[12] != b[14] || b[13] != b[15] || b[12] != static_cast<uint8_t>(~b[13]))
    return std::nullopt;
  // The 32 bits are signed: FF FF FF FF is -1, not 4294967295.
  return static_cast<int32_t>(v);
}

// The early return for a trailer keeps the whole block out of "data", because bytes 0 to 5 and 10
// to 15 are its key fields. What is handed over are bytes 6 to 9.
json block_json(int block, const uint8_t* data) {
  json j = {{"block", block}};
  if (is_trailer(block)) {
    // Keys are never handed to a page, even where the card shows key B.
    j["access_bits"] = to_hex(data + 6, 4);
    j["trailer"] = true;
    return j;
  }
  j["data"] = to_hex(data, 16);
  if (const auto v = value_of(data)) j["value"] = *v;
  return j;
}

// Leaves the card selected, so a caller can authenticate straight away. The SAK is known only
// after activation, which is why the type is tested second.
TypeA classic(Context& ctx) {
  TypeA card = activate(ctx);
  if (!field::is_mifare_classic(card.sak))
    throw Error(kExitRefused, "the card (SAK " + hex_byte(card.sak) + ") is not a MIFARE Classic card", "reading the card");
  return card;
}

[[noreturn]] void no_key(int block) {
  throw Error(kExitRefused, "none of the keys opens sector " + std::to_string(sector_of(block)),
              "authenticating sector " + std::to_string(sector_of(block)));
}

}  // namespace

// "code" is null when no library code is known, and "step" is left out when empty. Exit codes
// other than usage and no reader are reported as "refused".
json error_object(const Error& e) {
  json j = {{"message", e.message}};
  j["code"] = e.code ? json(*e.code) : json(nullptr);
  if (!e.step.empty()) j["step"] = e.step;
  j["kind"] = e.exit_code == kExitUsage ? "argument" : e.exit_code == kExitNoReader ? "no_reader" : "refused";
  return j;
}

// An error of the poll is reported before the cards are looked at, so a page gets either a list or
// an error, not both.
json field_cards(Context& ctx) {
  const field::Poll p = field::poll(ctx.reader());
  if (p.error) ctx.fail(p.error_step, *p.error);
  json cards = json::array();
  for (const field::Card& c : p.cards) cards.push_back(card_json(c));
  return cards;
}

json mifare_read(Context& ctx, const json& params) {
  // 255 is the last block of the largest card. The real size follows from the SAK, so a second
  // test comes after activation: block 100 passes here and is refused on a 64-block card.
  const int block = static_cast<int>(number(params, "block", 0, 255));
  const auto k = keys(params);
  const TypeA card = classic(ctx);
  if (block >= blocks_of(card.sak))
    usage_error("block " + std::to_string(block) + " is past the card's end (it has " +
                std::to_string(blocks_of(card.sak)) + " blocks)");
  const auto used = authenticate(ctx, k, block, card);
  if (!used) no_key(block);
  unsigned char data[16] = {};
  ctx.check("reading block " + std::to_string(block), rf_read(ctx.reader(), static_cast<uint32_t>(block), data));
  json j = block_json(block, data);
  j["uid"] = card.uid;
  j["key"] = {{"index", used->first}, {"type", used->second ? "B" : "A"}};
  return j;
}

json mifare_write(Context& ctx, const json& params) {
  // Starting at 1 keeps pages away from block 0, which holds the manufacturer's data. The data,
  // the trailer test and the keys also come before the card is touched.
  const int block = static_cast<int>(number(params, "block", 1, 255));
  const auto data = exact_hex(text(params, "data"), 16, "data (a block)");
  // A trailer holds the keys and the access bits: one wrong byte from a page
  // can lock a sector for good, so trailers are written with vktl mf trailer.
  if (is_trailer(block)) usage_error("block " + std::to_string(block) + " is a sector trailer; the bridge does not write trailers");
  const auto k = keys(params);
  const TypeA card = classic(ctx);
  if (block >= blocks_of(card.sak)) usage_error("block " + std::to_string(block) + " is past the card's end");
  const auto used = authenticate(ctx, k, block, card);
  if (!used) no_key(block);
  std::array<uint8_t, 16> buf{};
  std::copy(data.begin(), data.end(), buf.begin());
  ctx.check("writing block " + std::to_string(block), rf_write(ctx.reader(), static_cast<uint32_t>(block), buf.data()));
  return {{"block", block}, {"uid", card.uid}, {"bytes_written", 16}};
}

json mifare_sectors(Context& ctx, const json& params) {
  const auto k = keys(params);
  const TypeA card = classic(ctx);
  const int blocks = blocks_of(card.sak);
  json sectors = json::array();
  // Runs until the sector's first block lies past the card's end. On a 256-block card the last one
  // is sector 39, which starts at block 240. A sector that no key opens is listed as not opened,
  // and the walk goes on.
  for (int s = 0; first_block(s) < blocks; ++s) {
    json entry = {{"sector", s}};
    const auto used = authenticate(ctx, k, first_block(s), card);
    if (!used) {
      entry["opened"] = false;
      sectors.push_back(entry);
      activate(ctx);
      continue;
    }
    entry["opened"] = true;
    entry["key"] = {{"index", used->first}, {"type", used->second ? "B" : "A"}};
    json list = json::array();
    for (int b = first_block(s); b < first_block(s) + blocks_in(s); ++b) {
      // Sector 32 begins at block 128, so the keys are tried again at blocks 132, 136 and 140. If
      // none opens a group, the blocks read up to there are kept. In a sector of four blocks the
      // test does not come true after the first block.
      if (b != first_block(s) && b % 4 == 0 && !authenticate(ctx, k, b, card)) break;  // 16-block sectors: four groups
      unsigned char data[16] = {};
      const int r = rf_read(ctx.reader(), static_cast<uint32_t>(b), data);
      if (r < 0) ctx.fail("reading block " + std::to_string(b), r);
      // A positive result leaves this block out of the list and goes on with the next one.
      if (r == 0) list.push_back(block_json(b, data));
    }
    entry["blocks"] = list;
    sectors.push_back(entry);
  }
  return {{"uid", card.uid}, {"kind", field::type_a_kind(card.sak, to_hex(card.atqa, 2), 4)}, {"sectors", sectors}};
}

json send_apdus(Context& ctx, const json& params) {
  const auto it = params.find("apdus");
  if (it == params.end() || !it->is_array() || it->empty() || it->size() > 64)
    usage_error("apdus: give a list of 1 to 64 APDUs in hex");
  std::vector<std::vector<uint8_t>> apdus;
  // The whole list is checked and converted before the card is activated, so a bad APDU at its end
  // stops the request with nothing sent.
  for (const json& a : *it) {
    if (!a.is_string()) usage_error("apdus: each APDU is a hex string");
    auto bytes = parse_hex(a.get<std::string>(), "APDU");
    if (bytes.size() < 4 || bytes.size() > 250) usage_error("an APDU has 4 to 250 bytes");
    apdus.push_back(std::move(bytes));
  }
  const ReaderHandle h = ctx.reader();
  unsigned char answer[256] = {};
  ctx.check("activating the card", rf_pro_rst(h, answer), Hint::card);
  // rf_get_datalen takes neither handle nor buffer, so it is read straight after the call whose
  // answer it measures.
  const size_t ats_len = std::min<size_t>(static_cast<size_t>(rf_get_datalen()), sizeof answer);
  json responses = json::array();
  for (const auto& apdu : apdus) {
    // Four bytes go in front, the last of them the length: a 5-byte APDU is sent as 00 00 00 05
    // and then its own bytes. The limit of 250 keeps the length within one byte.
    std::vector<uint8_t> req{0x00, 0x00, 0x00, static_cast<uint8_t>(apdu.size())};
    req.insert(req.end(), apdu.begin(), apdu.end());
    unsigned char reply[256] = {};
    ctx.check("sending the APDU", rf_pro_trn(h, req.data(), reply));
    const size_t received = std::min<size_t>(static_cast<size_t>(rf_get_datalen()), sizeof reply);
    // The reply has the same four bytes in front. Its length byte is believed only as far as bytes
    // were received: with 10 received and a length byte of 20, n is 6. A reply of fewer than 4
    // bytes gives an empty string.
    const size_t n = received < 4 ? 0 : std::min<size_t>(reply[3], received - 4);
    responses.push_back(to_hex(reply + 4, n));
  }
  return {{"ats", to_hex(answer, ats_len)}, {"responses", responses}};
}

json vicinity_inventory(Context& ctx, const json&) {
  json tags = json::array();
  for (const json& c : field_cards(ctx))
    if (c["family"] == field::family_name(field::Family::iso15693)) tags.push_back({{"uid", c["uid"]}, {"dsfid", c["dsfid"]}});
  return {{"tags", tags}};
}

json vicinity_read(Context& ctx, const json& params) {
  const auto uid = exact_hex(text(params, "uid"), 8, "uid");
  const uint32_t first = static_cast<uint32_t>(number(params, "first", 0, 255));
  // Fifty blocks of 4 bytes and the length byte take 201 bytes, which fits into out.
  const uint32_t count = static_cast<uint32_t>(number(params, "count", 1, 50));
  unsigned char lsb[8];
  // The page gives the uid with its most significant byte first, while the library call gets it
  // least significant byte first.
  std::reverse_copy(uid.begin(), uid.end(), lsb);
  unsigned char out[256] = {};
  ctx.check("reading blocks", rf_read_mulblock(ctx.reader(), 0x02, first, count, lsb, out), Hint::vicinity);
  json blocks = json::array();
  // out[0] counts the data bytes. With 10 there, two whole blocks are listed and the last 2 bytes
  // are dropped.
  for (size_t b = 0; (b + 1) * 4 <= out[0] && b < count; ++b)
    blocks.push_back({{"block", first + b}, {"data", to_hex(out + 1 + 4 * b, 4)}});
  return {{"uid", text(params, "uid")}, {"blocks", blocks}};
}

// ---- the reader's thread -------------------------------------------------------

ReaderWorker::ReaderWorker(Context& ctx, std::chrono::milliseconds interval)
    : ctx_(ctx), interval_(interval), thread_([this] { run(); }) {}

// stop_ is set under the mutex, so the thread cannot miss the wake-up between its test and its
// wait. run tests stop_ at the top of its loop, so a job in progress is finished first, while jobs
// still queued are not run.
ReaderWorker::~ReaderWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ReaderWorker::submit(Job job, Done done) {
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back(std::move(job), std::move(done));
  }
  wake_.notify_all();
}

void ReaderWorker::listen(std::function<void(json)> listener) {
  {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    // An empty listener means the page has let go, so its waiters are answered at once, on the
    // caller's thread. This happens with mutex_ held: their done must not call back into the
    // worker.
    if (!listener_) {
      for (auto& w : waiters_) w.done({{"error", {{"message", "the page let the reader go"}, {"kind", "closed"}}}});
      waiters_.clear();
    }
    restart_ = true;  // the next holder hears of every card present
  }
  wake_.notify_all();
}

void ReaderWorker::wait_card(std::chrono::milliseconds timeout, Done done) {
  {
    std::lock_guard lock(mutex_);
    // The deadline is fixed here, so time spent behind queued jobs counts. look compares it, so
    // the time-out is reported at the first look after it has passed.
    waiters_.push_back({Clock::now() + timeout, std::move(done)});
  }
  wake_.notify_all();
}

void ReaderWorker::run() {
  std::unique_lock lock(mutex_);
  auto next_look = Clock::now();
  while (!stop_) {
    if (!jobs_.empty()) {
      // The job is moved out of the queue before the lock is released, since submit may change the
      // deque while the job runs.
      auto [job, done] = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      json answer;
      try {
        answer = {{"result", job(ctx_)}};
      } catch (const Error& e) {
        answer = {{"error", error_object(e)}};
      }
      // Called without the lock, so done may submit the next job itself.
      done(std::move(answer));
      lock.lock();
      continue;
    }
    const bool watching = listener_ || !waiters_.empty();
    if (watching && Clock::now() >= next_look) {
      lock.unlock();
      look();
      lock.lock();
      // The interval counts from the end of a look, so a slow one is still followed by a pause.
      next_look = Clock::now() + interval_;
      continue;
    }
    // While somebody watches, the thread sleeps at most until the next look is due; otherwise it
    // sleeps until it is notified. Waking early only leads to another pass, because the loop tests
    // its conditions anew.
    if (watching)
      wake_.wait_until(lock, next_look);
    else
      wake_.wait(lock);
  }
}

void ReaderWorker::look() {
  {
    std::lock_guard lock(mutex_);
    if (restart_) watcher_.reset();
    restart_ = false;
  }
  json events = json::array(), present = json::array();
  std::optional<json> failure;
  try {
    if (!watcher_) watcher_.emplace(ctx_.reader());
    for (const field::Event& e : watcher_->step())
      events.push_back({{"event", e.arrived ? "card" : "removed"}, {"card", card_json(e.card)}});
    const field::Poll& last = watcher_->last();
    if (last.error)
      failure = error_object(Error(kExitRefused, last.error_step + ": " + ctx_.explain(*last.error, Hint::none),
                                   last.error_step, *last.error));
    for (const field::Card& c : watcher_->present()) present.push_back(card_json(c));
  } catch (const Error& e) {
    failure = error_object(e);
  }
  // The listener may have been replaced or removed during the poll, so it is looked at only now,
  // under the lock. The listener and the waiters' done are called with the lock held and must not
  // call back into the worker.
  std::lock_guard lock(mutex_);
  if (listener_) {
    if (failure) listener_({{"event", "error"}, {"error", *failure}});
    for (json& e : events) listener_(std::move(e));
  }
  const auto t = Clock::now();
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    // A card comes before the deadline: a waiter whose time has just run out still gets the card
    // seen in this look.
    if (!present.empty()) {
      it->done({{"result", {{"card", present[0]}, {"cards", present}}}});
      it = waiters_.erase(it);
    } else if (t >= it->until) {
      it->done({{"error", {{"message", "no card came within the time given"}, {"kind", "timeout"}, {"code", nullptr}}}});
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vktl::cli::serve
