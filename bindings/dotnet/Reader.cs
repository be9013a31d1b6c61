// A small wrapper over the P/Invoke declarations (Vktl32.Native.cs): a
// Reader that closes its port when disposed, and failures as exceptions
// that carry the library's code and its words. Anything it does not cover
// is one Native call away, with Reader.Handle.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Vktl32
{
    /// <summary>A call that failed: the export, its code and the library's words for it.</summary>
    public class VktlException : Exception
    {
        /// <summary>The code the export returned: negative for the library's own, 1..255 a status byte.</summary>
        public int Code { get; }

        /// <summary>The export that returned it.</summary>
        public string Call { get; }

        /// <summary>The library's words for the code.</summary>
        public string Words { get; }

        /// <summary>The failure of call with code.</summary>
        public VktlException(string call, int code)
            : base($"{call}: {Reader.Words(code)} (code {code})")
        {
            Call = call;
            Code = code;
            Words = Reader.Words(code);
        }
    }

    /// <summary>An open reader. Dispose closes its port.</summary>
    public sealed class Reader : IDisposable
    {
        /// <summary>The handle for calls the wrapper does not cover (Native.*).</summary>
        public int Handle { get; private set; }

        private Reader(int handle)
        {
            Handle = handle;
        }

        /// <summary>Finds the reader as Open_USB does (the bridge's COM port in the registry on Windows, its USB
        /// serial device on Linux) and opens it.</summary>
        public static Reader Open()
        {
            return Opened("Open_USB", Native.Open_USB());
        }

        /// <summary>Opens the reader on a named device (Linux: /dev/ttyUSB0, a vktl-sim path, rfc2217:// or tcp://).
        /// vktl32.dll has no Open_Device: on Windows use Open().</summary>
        public static Reader Open(string device, int baud = 115200)
        {
            if (device == null) throw new ArgumentNullException(nameof(device));
            int h;
            try
            {
                h = Native.Open_Device(device, baud);
            }
            catch (EntryPointNotFoundException)
            {
                throw new PlatformNotSupportedException(
                    "Open_Device is in the Linux library only; on Windows, Reader.Open() finds the reader through the registry");
            }
            return Opened("Open_Device", h);
        }

        private static Reader Opened(string call, int h)
        {
            // 0: a device that answers but is not a reader of this family.
            if (h > 0) return new Reader(h);
            throw new VktlException(call, h);
        }

        /// <summary>The library's words for a code: vktl_strerror where the library has it (Linux), the same words
        /// from vktl32.h's table otherwise.</summary>
        public static string Words(int code)
        {
            if (hasStrerror)
            {
                try
                {
                    return Marshal.PtrToStringAnsi(Native.vktl_strerror(code));
                }
                catch (EntryPointNotFoundException)
                {
                    hasStrerror = false;
                }
            }
            if (Codes.Words.TryGetValue(code, out string words)) return words;
            return code > 0 && code <= 255 ? "a status byte from the reader or the tag (its meaning is theirs)" : "unknown code";
        }

        private static bool hasStrerror = true;

        /// <summary>The library's version text.</summary>
        public static string LibraryVersion()
        {
            var version = new byte[32];
            Native.lib_ver(version);
            return Text(version, version.Length);
        }

        /// <summary>The reader's status text.</summary>
        public string Status()
        {
            var status = new byte[256];
            Check("rf_get_status", Native.rf_get_status(Live(), status));
            return Text(status, Native.rf_get_datalen());
        }

        /// <summary>The reader's serial number (16 characters).</summary>
        public string Serial()
        {
            var serial = new byte[17];
            Check("rf_srd_snr", Native.rf_srd_snr(Live(), 16, serial));
            return Text(serial, 16);
        }

        /// <summary>Sounds the buzzer for the given time, in units of 10 ms.</summary>
        public void Beep(int tens_of_ms)
        {
            if (tens_of_ms < 0 || tens_of_ms > 255) throw new ArgumentOutOfRangeException(nameof(tens_of_ms));
            Check("rf_beep", Native.rf_beep(Live(), (uint)tens_of_ms));
        }

        /// <summary>Activates a MIFARE card in the field (all cards, not only idle ones); its serial number.</summary>
        public uint Card()
        {
            uint serial = 0;
            Check("rf_card", Native.rf_card(Live(), 1, ref serial));
            return serial;
        }

        /// <summary>Authenticates a sector (block / 4) of the active card with a 6-byte key; keyB picks key B.</summary>
        public void Authenticate(int sector, byte[] key, bool keyB = false)
        {
            if (key == null || key.Length != 6) throw new ArgumentException("a MIFARE key is 6 bytes", nameof(key));
            if (sector < 0 || sector > 63) throw new ArgumentOutOfRangeException(nameof(sector));
            Check("rf_authentication_key", Native.rf_authentication_key(Live(), keyB ? 4u : 0u, (uint)sector, (byte[])key.Clone()));
        }

        /// <summary>Reads a 16-byte block of the active card (authenticated first).</summary>
        public byte[] ReadBlock(int block)
        {
            if (block < 0 || block > 255) throw new ArgumentOutOfRangeException(nameof(block));
            var data = new byte[16];
            Check("rf_read", Native.rf_read(Live(), (uint)block, data));
            return data;
        }

        /// <summary>Writes a 16-byte block of the active card (authenticated first).</summary>
        public void WriteBlock(int block, byte[] data)
        {
            if (block < 0 || block > 255) throw new ArgumentOutOfRangeException(nameof(block));
            if (data == null || data.Length != 16) throw new ArgumentException("a block is 16 bytes", nameof(data));
            Check("rf_write", Native.rf_write(Live(), (uint)block, (byte[])data.Clone()));
        }

        /// <summary>Puts the active card to sleep.</summary>
        public void Halt()
        {
            Check("rf_halt", Native.rf_halt(Live()));
        }

        /// <summary>Closes the port; later calls throw ObjectDisposedException.</summary>
        public void Dispose()
        {
            if (Handle > 0) Native.Close_USB(Handle);
            Handle = 0;
        }

        private int Live()
        {
            if (Handle <= 0) throw new ObjectDisposedException(nameof(Reader));
            return Handle;
        }

        private static void Check(string call, int code)
        {
            if (code != Codes.OK) throw new VktlException(call, code);
        }

        private static string Text(byte[] bytes, int length)
        {
            int n = 0;
            while (n < length && n < bytes.Length && bytes[n] != 0) n++;
            return Encoding.ASCII.GetString(bytes, 0, n);
        }
    }
}
