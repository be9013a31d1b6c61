// Every export that receives a reply, driven by a scripted reader. Input:
//   [export index][check mode][8 argument bytes][reply script...]
// Output buffers are heap blocks of exactly the size the header documents, so
// AddressSanitizer reports a single byte written or read past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/port_fuzz.h"
#include "link/state.h"
#include "vktl32.h"

namespace {

// The table entries pass this constant as the reader handle. Even the Open_Device entry discards
// its result, so no entry depends on another having run first.
constexpr ReaderHandle H = 1;
// Width of the argument field that follows the two selector bytes, so an input needs at least 2 +
// 8 = 10 bytes. The offsets written in the table must fit it: u16 can start at 6 at the latest and
// u32 at 4.
constexpr size_t kArgs = 8;

// Little-endian views of the same eight bytes. The accessors take a byte offset, not an argument
// number, and check no bounds. Nothing is consumed by reading, so an entry can use the same byte
// for a length and again for the size of the buffer that goes with it, and both agree.
struct Args {
  uint8_t b[kArgs];
  uint8_t u8(int i) const { return b[i]; }
  // The bytes are promoted to int before the shift, so the result is at most 0xFFFF and the cast
  // loses nothing. Bytes 34 12 give 0x1234.
  uint16_t u16(int i) const { return static_cast<uint16_t>(b[i] | b[i + 1] << 8); }
  // The upper half is widened before the shift; as a promoted int, a value of 0x8000 or more would
  // not fit after moving up 16 places. Bytes 78 56 34 12 give 0x5678 | 0x1234 << 16 = 0x12345678.
  uint32_t u32(int i) const { return u16(i) | static_cast<uint32_t>(u16(i + 2)) << 16; }
};

// Heap blocks of one run, each exactly as large as asked for.
std::vector<std::unique_ptr<uint8_t[]>> blocks;

// The block is owned by `blocks` and lives until the run ends, so callers never free it. Growth of
// the vector moves only the owning pointers, and addresses handed out earlier in the same call
// expression stay valid. For n = 0 the pointer is non-null but has no readable or writable byte,
// so a single access is already an error. The fill makes the contents defined and the same on each
// run.
uint8_t* buf(size_t n, uint8_t fill = 0xA5) {
  blocks.emplace_back(new uint8_t[n]);
  std::memset(blocks.back().get(), fill, n);
  return blocks.back().get();
}
// The block ends right after the last digit: hex(12) is "0123456789AB" and nothing more. An export
// that looks for a terminator, or reads a 13th character, therefore leaves the block.
char* hex(size_t n) {  // n hex characters, no terminator
  char* t = reinterpret_cast<char*>(buf(n));
  for (size_t i = 0; i < n; ++i) t[i] = "0123456789ABCDEF"[i % 16];
  return t;
}
// Like hex(), without a terminator, but the characters are all decimal digits.
char* digits(size_t n) {
  char* t = reinterpret_cast<char*>(buf(n));
  static const char clock[] = "20261222195930";
  // The modulus is the number of digits in the literal, which keeps the index off its terminating
  // NUL.
  for (size_t i = 0; i < n; ++i) t[i] = clock[i % 14];
  return t;
}
// Room for exactly one T, used for parameters passed by pointer. It holds the fill pattern rather
// than zero, so an export that reads a uint32_t before writing it sees 0xA5A5A5A5. An array of
// bytes from new is aligned for any ordinary object of its size, which is what makes the cast
// usable.
template <class T>
T* value() {
  return reinterpret_cast<T*>(buf(sizeof(T)));
}
// For replies whose length the reader decides.
uint8_t* out256() { return buf(256); }
// Seven fill bytes, then E0 at the end: an ISO 15693 UID has E0 as its most significant byte, and
// it is stored here lowest byte first.
uint8_t* uid8() {
  uint8_t* u = buf(8);
  u[7] = 0xE0;
  return u;
}
// A framed request: head header bytes, the length L at head - 1, L bytes.
uint8_t* framed(size_t head, uint8_t length) {
  // The size follows the length byte, so the block stops at the last payload byte and an export
  // that sends more than L bytes reads past it. With head 4 and length 5 it has 9 bytes and the 5
  // sits at index 3; length 0 leaves the header alone.
  uint8_t* r = buf(head + length, 0x11);
  r[head - 1] = length;
  return r;
}

using Call = void (*)(const Args&);
// Variadic because braces do not protect commas from the preprocessor: a body declaring `addr =
// ..., len = ...` would otherwise split into several arguments. The lambda must capture nothing,
// or it would not convert to the plain function pointer Call. The cast to void covers entries that
// take no fuzzed argument.
#define CALL(...) [](const Args& a) { (void)a; __VA_ARGS__; }

const Call calls[] = {
    // Link, reader status and EEPROM.
    CALL(Open_Device("fuzz", 115200)),
    CALL(rf_get_status(H, out256())),
    CALL(rf_reset(H, a.u16(0))),
    CALL(rf_set_control_bit(H, a.u8(0))),
    CALL(rf_clr_control_bit(H, a.u8(0))),
    CALL(rf_config(H, a.u8(0), a.u8(1))),
    CALL(rf_comm_check(H, a.u8(0) & 0x81)),
    CALL(rf_set_485(H, a.u8(0))),
    CALL({
      const int32_t addr = a.u16(0) % 320, len = a.u8(2) % 64;
      rf_srd_eeprom(H, addr, len, buf(len));
    }),
    CALL({
      const int32_t addr = a.u16(0) % 320, len = a.u8(2) % 64;
      rf_swr_eeprom(H, addr, len, buf(len));
    }),
    CALL(rf_srd_snr(H, 16, buf(16))),

    // MIFARE Classic.
    CALL(rf_request(H, a.u8(0), buf(2))),
    CALL(rf_request_std(H, a.u8(0), buf(2))),
    CALL(rf_anticoll(H, a.u8(0), buf(4))),
    CALL(rf_select(H, a.u32(0), out256())),
    CALL(rf_halt(H)),
    CALL(rf_anticoll_level(H, a.u8(0), buf(4))),
    CALL(rf_select_2(H, buf(4), out256())),
    CALL(rf_card(H, a.u8(0), value<uint32_t>())),
    CALL({
      Set_Reader_Mode(a.u8(2) & 1);
      rf_load_key(H, a.u8(0) & 7, a.u8(1), buf(6));
    }),
    CALL(rf_load_key_hex(H, a.u8(0) & 7, a.u8(1), hex(12))),
    CALL(rf_authentication(H, a.u8(0) % 9, a.u8(1))),
    CALL(rf_authentication_key(H, a.u8(0) % 9, a.u8(1), buf(6))),
    CALL(rf_authentication_2(H, a.u8(0), a.u8(1), a.u8(2))),
    CALL(rf_changeb3(H, a.u8(0), buf(6), 0, 0, 0, 1, 0x69, buf(6))),
    CALL(rf_read(H, a.u8(0), buf(16))),
    CALL(rf_read_hex(H, a.u8(0), reinterpret_cast<char*>(buf(33)))),
    CALL(rf_write(H, a.u8(0), buf(16))),
    CALL(rf_write_hex(H, a.u8(0), hex(32))),
    CALL(rf_restore(H, a.u8(0))),
    CALL(rf_transfer(H, a.u8(0))),
    CALL(rf_increment(H, a.u8(0), a.u32(1))),
    CALL(rf_decrement(H, a.u8(0), a.u32(1))),
    CALL(rf_decrement_transfer(H, a.u8(0), a.u32(1))),
    CALL(rf_readval(H, a.u8(0), value<uint32_t>())),
    CALL(rf_initval(H, a.u8(0), a.u32(1))),
    CALL(rf_readval_ml(H, value<uint16_t>())),
    CALL(rf_initval_ml(H, a.u16(0))),
    CALL(rf_decrement_ml(H, a.u16(0))),
    CALL(rf_HL_decrement(H, a.u8(0), a.u8(1), a.u32(2), a.u16(6), value<uint32_t>(), value<uint32_t>())),
    CALL(rf_HL_increment(H, a.u8(0), a.u8(1), a.u32(2), a.u16(6), value<uint32_t>(), value<uint32_t>())),
    CALL(rf_HL_write(H, a.u8(0), a.u8(1), value<uint32_t>(), buf(16))),
    CALL(rf_HL_writehex(H, a.u8(0), a.u8(1), value<uint32_t>(), hex(32))),
    CALL(rf_HL_read(H, a.u8(0), a.u8(1), a.u32(2), buf(20), value<uint32_t>())),
    CALL(rf_HL_readhex(H, a.u8(0), a.u8(1), a.u32(2), reinterpret_cast<char*>(buf(33)), value<uint32_t>())),
    CALL(rf_HL_initval(H, a.u8(0), a.u8(1), a.u32(2), value<uint32_t>())),
    CALL(rf_HL_authentication(H, a.u8(0), a.u32(1), a.u8(5) & 7, a.u8(6))),
    CALL(rf_check_write(H, a.u32(0), a.u8(4) & 7, a.u8(5), buf(16))),
    CALL(rf_check_writehex(H, a.u32(0), a.u8(4) & 7, a.u8(5), hex(32))),
    CALL(rf_get_snr(H, buf(7))),

    // Buzzer, display, clock, port.
    CALL(rf_beep(H, a.u16(0))),
    CALL(rf_disp(H, a.u8(0) % 6, a.u16(1) % 10001)),
    CALL(rf_disp8(H, a.u8(0) % 2 ? 8 : a.u8(1), buf(8, 0x12))),
    CALL(rf_setbright(H, a.u8(0))),
    CALL(rf_disp_mode(H, a.u8(0))),
    CALL(rf_setport(H, a.u8(0))),
    CALL(rf_getport(H, out256())),
    CALL(rf_settime(H, buf(7))),
    CALL(rf_gettime(H, out256())),
    CALL(rf_settimehex(H, digits(14))),
    CALL(rf_gettimehex(H, reinterpret_cast<char*>(buf(14)))),
    CALL(rf_ctl_mode(H, a.u8(0))),
    CALL(des_op(H, 0, buf(8), buf(8))),

    // CPU cards, type B, SAM and contact slots.
    CALL(rf_pro_rst(H, out256())),
    CALL({
      const uint8_t len = a.u8(0);
      rf_pro_trn(H, framed(4, len), out256());
    }),
    CALL(rf_pro_halt(H)),
    CALL(SeekCard(H, value<uint32_t>())),
    CALL({
      const uint8_t len = a.u8(0) % 20;
      mf2_protocol(H, a.u16(1), len, buf(len));
    }),
    CALL(rf_desfile_ats(H, a.u8(0), out256())),
    CALL(rf_desfile_pps(H, a.u8(0))),
    CALL(TCL_Command_PPS(H, a.u8(0))),
    CALL({
      const uint8_t len = a.u8(1);
      rf_desfile_trn(H, a.u8(0), buf(len), len, out256(), buf(1));
    }),
    CALL(rf_select_protocal(H, a.u8(0))),
    CALL(rf_requestb(H, a.u8(0), a.u8(1), a.u8(2), out256())),
    CALL(rf_attrib(H, a.u32(0), a.u8(4), a.u8(5), a.u8(6), a.u8(7))),
    CALL({
      const uint8_t len = a.u8(3);
      rf_apdu_trn(H, a.u8(0), a.u8(1), a.u8(2), len, buf(len), out256());
    }),
    CALL(rf_haltb(H, a.u32(0))),
    CALL(rf_sam_rst(H, a.u8(0), out256())),
    CALL(rf_sam_trn(H, framed(3, a.u8(0)), out256())),
    CALL(rf_sam_off(H)),
    CALL(rf_cpu_rst(H, a.u8(0), out256())),
    CALL(rf_cpu_trn(H, framed(3, a.u8(0)), out256())),
    CALL(rf_sam_sel_rst(H, a.u8(0) % 5, a.u8(1), out256())),
    CALL(rf_sam_sel_trn(H, a.u8(0) % 5, framed(3, a.u8(1)), out256())),
    CALL(rf_sam_sel_pps(H, a.u8(0) % 3, value<uint16_t>())),
    CALL({
      const uint8_t len = a.u8(1), answer = a.u8(2);
      rf_sam_sel_trans(H, a.u8(0) % 5, len, buf(len), answer, buf(answer));
    }),
    CALL(ARM_sam_sel_rst(H, a.u8(0) % 5, a.u8(1), out256())),
    CALL(ARM_sam_sel_pps(H, a.u8(0) % 3, value<uint16_t>())),
    CALL({
      const uint8_t len = a.u8(1);
      ARM_sam_sel_trn(H, a.u8(0) % 5, len, buf(len), out256());
    }),

    // AT88RF020, SRIX4K, at080.
    CALL(at88rf020_read(H, a.u8(0), a.u8(1), buf(8))),
    CALL(at88rf020_write(H, a.u8(0), a.u8(1), buf(8))),
    CALL(at88rf020_lock(H, a.u8(0), buf(4))),
    CALL(at88rf020_check(H, a.u8(0), buf(8))),
    CALL(at88rf020_deselect(H, a.u8(0))),
    CALL(at88rf020_count(H, a.u8(0), buf(6))),
    CALL(srix4k_poll(H, buf(1))),
    CALL(srix4k_select(H, a.u8(0))),
    CALL(srix4k_completion(H)),
    CALL(srix4k_reset_to_inventory(H)),
    CALL(srix4k_read(H, a.u8(0), value<uint32_t>())),
    CALL(srix4k_write(H, a.u8(0), value<uint32_t>())),
    CALL(srix4k_getuid(H, buf(8))),
    CALL(at080_request(H, value<uint32_t>())),
    CALL(at080_authen(H, a.u16(0), a.u8(2), buf(8))),
    CALL(at080_read(H, a.u8(0), buf(16))),
    CALL(at080_write(H, a.u8(0), buf(16))),
    CALL(at080_write_val(H, a.u8(0), a.u8(1), value<uint32_t>())),
    CALL(at080_read_val(H, a.u8(0), a.u8(1), value<uint32_t>())),
    CALL(at080_decrement(H, a.u8(0), a.u8(1), value<uint32_t>())),
    CALL(at080_increment(H, a.u8(0), a.u8(1), value<uint32_t>())),
    CALL(at080_common_decrement(H, a.u8(0), a.u8(1), value<uint32_t>(), value<uint32_t>())),
    CALL(at080_commit(H)),
    CALL(at080_halt(H)),
    CALL(at080_write_key(H, a.u8(0), buf(4))),
    CALL(at080_write_afi(H, a.u16(0), a.u8(2), a.u8(3))),

    // I-CODE1 and ISO 15693.
    CALL(rf_icode_config(H, a.u8(0), a.u8(1))),
    CALL(rf_icode_get_info(H, out256())),
    CALL(rf_icode_set_port(H, a.u8(0))),
    CALL(rf_icode_get_port(H, buf(1))),
    CALL(rf_icode_read_unselected(H, 0, a.u8(0) % 9, a.u8(1), a.u8(2), out256())),
    CALL(rf_icode_anticoll(H, a.u8(0), a.u8(1) % 9, out256())),
    CALL(rf_icode_read(H, a.u8(0) % 17, a.u8(1) % 18, out256())),
    CALL({
      vktl::state::icode_timeslots = a.u8(2);
      rf_icode_write(H, a.u8(0), a.u8(1) % 17, buf(4), buf((a.u8(2) + 7u) / 8u), out256());
    }),
    CALL(rf_icode_halt(H, a.u8(0), buf(4), out256())),
    CALL(rf_reset_quiet_bit(H)),
    CALL(rf_eas(H, out256())),
    CALL(rf_config_mode(H, a.u8(0) % 3, a.u8(1))),
    CALL(rf_inventory(H, a.u8(0), a.u8(1), buf(a.u8(0) & 2 ? 10 : 145))),
    CALL(rf_select_uid(H, uid8())),
    CALL(rf_reset_to_ready(H, a.u8(0), uid8())),
    CALL(rf_stay_quiet(H, uid8())),
    CALL(rf_get_sysinfo(H, a.u8(0), uid8(), buf(14))),
    CALL({
      const size_t record = 4u * a.u8(3) + (a.u8(0) & 4 ? 8 : 0);
      rf_inventory_read(H, a.u8(0), a.u8(1), a.u8(2), a.u8(3), buf(1 + 16 * record));
    }),
    CALL({
      const size_t record = 4u * a.u8(3) + (a.u8(0) & 4 ? 8 : 0);
      rf_fast_inventory_read(H, a.u8(0), a.u8(1), a.u8(2), a.u8(3), buf(1 + 16 * record));
    }),
    CALL(rf_read_mulblock(H, a.u8(0), a.u8(1), a.u8(2), uid8(), buf(1 + (a.u8(0) & 4 ? 5u : 4u) * a.u8(2)))),
    CALL({
      const size_t n = 4u * a.u8(2);
      rf_write_mulblock(H, a.u8(0), a.u8(1), a.u8(2), uid8(), buf(n));
    }),
    CALL(rf_lock_block(H, a.u8(0), a.u8(1), uid8())),
    CALL(rf_get_mulblock_security(H, a.u8(0), a.u8(1), a.u8(2), uid8(), buf(1 + a.u8(2)))),
    CALL(rf_write_2_blocks(H, a.u8(0), a.u8(1), uid8(), buf(8))),
    CALL(rf_lock_2_blocks(H, a.u8(0), a.u8(1), uid8())),
    CALL(rf_write_single_block(H, a.u8(0), a.u8(1), uid8(), buf(4))),
    CALL(rf_write_AFI(H, a.u8(0), a.u8(1), uid8())),
    CALL(rf_lock_AFI(H, a.u8(0), uid8())),
    CALL(rf_write_DSFID(H, a.u8(0), a.u8(1), uid8())),
    CALL(rf_lock_DSFID(H, a.u8(0), uid8())),
    CALL(rf_set_EAS(H, a.u8(0))),
    CALL(rf_clear_EAS(H, a.u8(0))),
    CALL(rf_lock_EAS(H, a.u8(0))),
    CALL(rf_alarm_EAS(H, a.u8(0), buf(32))),

    // Terminal peripherals.
    CALL(set_work_mode(H, a.u8(0))),
    CALL(open_card(H, buf(1), value<uint32_t>())),
    CALL(FNK_CheckCard(H, buf(1))),
    CALL(FNK_PushCard(H)),
    CALL(LCD_On(H)),
    CALL(LCD_Off(H)),
    CALL(LCD_Clear(H)),
    CALL(LCD_move_cursor(H, a.u8(0))),
    CALL({
      const uint8_t len = a.u8(2) % 18;
      LCD_Line(H, a.u8(0) % 3 + 1, a.u8(1) % 17, len, reinterpret_cast<char*>(buf(len, 'A')));
    }),
    CALL(Get_Keyboard(H, value<uint16_t>())),
    CALL(IO_Input_Control(H, buf(1))),
    CALL(IO_Output_Control(H, a.u8(0))),
    CALL({
      const uint8_t len = a.u8(2) % 70;
      FM24C16_Read(H, a.u16(0), len, buf(len));
    }),
    CALL({
      const uint8_t len = a.u8(2) % 70;
      FM24C16_Write(H, a.u16(0), len, buf(len));
    }),
    CALL({
      const uint8_t len = a.u8(4) % 70;
      AT45DB161B_Read(H, a.u32(0), len, buf(len));
    }),
    CALL({
      const uint8_t len = a.u8(4) % 70;
      AT45DB161B_Write(H, a.u32(0), len, buf(len));
    }),
    CALL({
      const uint32_t len = a.u8(1), size = a.u8(2) % 40;
      uint32_t received = 0;
      vktl_command(H, a.u8(0), buf(len), len, buf(size), size, &received);
    }),
};
// A single byte selects the entry, so more than 256 entries would leave the last ones out of
// reach.
constexpr size_t kCalls = sizeof calls / sizeof calls[0];

}  // namespace

// One input makes one export call, with fresh buffers and a fresh script, so a finding can be
// replayed from its input alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Ten bytes are enough: the reply script is then empty, and the export meets a reader that has
  // nothing scripted to say.
  if (size < 2 + kArgs) return 0;
  // The library keeps process-wide values, and entries change them; the rf_icode_write one sets
  // icode_timeslots, for instance. Resetting comes before the check mode is assigned, since a
  // later reset could undo that choice.
  vktl::state::reset();
  static const uint8_t modes[] = {0x00, 0x01, 0x81};
  vktl::state::host_check_mode = modes[data[1] % 3];
  Args args;
  std::memcpy(args.b, data + 2, kArgs);
  // The script has to be in place before the export runs, because the exchange happens inside the
  // call. The bytes belong to the fuzzer and stay valid until this function returns.
  vktl::fuzz::script_replies(data + 2 + kArgs, size - 2 - kArgs);
  // The export's return code is dropped: an error is as good an outcome as success, and only a
  // crash or a sanitizer report counts.
  calls[data[0] % kCalls](args);
  // Freed only after the export has returned, and on each run, so that memory does not pile up
  // over many inputs.
  blocks.clear();
  return 0;
}
