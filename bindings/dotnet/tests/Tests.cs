// Tests of the .NET declarations and wrapper against the library they load
// (libvktl32.so.1 with Mono on Linux) and a simulated reader, whose device
// path is the first argument. Prints one line per failure and a summary;
// exits 1 on any failure.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using Vktl32;

public static class Tests
{
    static int passed, failed;

    static void Check(bool ok, string what)
    {
        if (ok) passed++;
        else
        {
            failed++;
            Console.WriteLine("FAIL: " + what);
        }
    }

    static T Throws<T>(Action a, string what) where T : Exception
    {
        try
        {
            a();
        }
        catch (T e)
        {
            passed++;
            return e;
        }
        catch (Exception e)
        {
            failed++;
            Console.WriteLine($"FAIL: {what}: {e.GetType().Name}: {e.Message}");
            return null;
        }
        failed++;
        Console.WriteLine($"FAIL: {what}: nothing thrown");
        return null;
    }

    // Every listed export has a declaration by its name, and the loaded
    // library has each entry point the declarations name.
    static void Declarations()
    {
        var imports = typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static)
            .Where(m => m.GetCustomAttribute<DllImportAttribute>() != null)
            .ToDictionary(m => m.GetCustomAttribute<DllImportAttribute>().EntryPoint ?? m.Name);
        Check(Native.Exports.Select(e => e.Key).Distinct().Count() == Native.Exports.Length, "ordinals listed once each");
        foreach (var e in Native.Exports)
            Check(imports.ContainsKey(e.Value), $"{e.Value} (ordinal {e.Key}) is declared");
        foreach (var m in imports)
        {
            var a = m.Value.GetCustomAttribute<DllImportAttribute>();
            Check(a.Value == Native.Library, $"{m.Key} imports from {Native.Library}");
            try
            {
                Marshal.Prelink(m.Value);
                passed++;
            }
            catch (Exception ex)
            {
                failed++;
                Console.WriteLine($"FAIL: {m.Key}: the library has no such entry point ({ex.GetType().Name})");
            }
        }
    }

    // The words the wrapper gives without the library (vktl32.dll) are the
    // library's own.
    static void Words()
    {
        Check(Codes.Words.Count > 10, "the header's codes are there");
        foreach (var w in Codes.Words)
            Check(Marshal.PtrToStringAnsi(Native.vktl_strerror(w.Key)) == w.Value,
                  $"code {w.Key}: \"{w.Value}\" is vktl_strerror's text");
    }

    static void Session(string device)
    {
        var bad = Throws<VktlException>(() => Reader.Open("/nonexistent/port"), "opening a missing device");
        if (bad != null)
        {
            Check(bad.Code == Codes.ERR_NO_DEVICE && bad.Call == "Open_Device", $"missing device: code {bad.Code} from {bad.Call}");
            Check(bad.Words == "no such device" && bad.Message == "Open_Device: no such device (code -39)",
                  $"missing device: \"{bad.Message}\"");
        }
        Reader kept;
        using (Reader reader = Reader.Open(device))
        {
            kept = reader;
            Check(reader.Handle > 0, "Open gives a handle");
            string status = reader.Status();
            Check(status.Contains("(sim)"), $"status text \"{status}\" is the simulated reader's");
            Check(reader.Serial().Length == 16, "serial number of 16 characters");
            Check(Reader.LibraryVersion().Length == 18, $"library version \"{Reader.LibraryVersion()}\"");
            uint card = reader.Card();
            Check(card != 0, $"a card is activated ({card:X8})");
            var key = new byte[] { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
            reader.Authenticate(1, key);
            var data = Enumerable.Range(0, 16).Select(i => (byte)(0xA0 + i)).ToArray();
            reader.WriteBlock(4, data);
            Check(reader.ReadBlock(4).SequenceEqual(data), "block 4 reads back what was written");
            Throws<ArgumentException>(() => reader.WriteBlock(4, new byte[15]), "a 15-byte block is refused before anything is sent");
            Throws<ArgumentOutOfRangeException>(() => reader.ReadBlock(256), "block 256 is refused");
            reader.Halt();
            reader.Card();
            var refused = Throws<VktlException>(() => reader.Authenticate(1, new byte[] { 1, 2, 3, 4, 5, 6 }), "a wrong key");
            if (refused != null)
                Check(refused.Call == "rf_authentication_key" && refused.Code != 0 && refused.Message.StartsWith("rf_authentication_key: ") &&
                      refused.Message.EndsWith($"(code {refused.Code})") && refused.Words == Reader.Words(refused.Code),
                      $"a wrong key: \"{refused.Message}\"");
        }
        Throws<ObjectDisposedException>(() => kept.Status(), "a disposed reader");
        // Its port was given up: it opens again.
        using (Reader again = Reader.Open(device)) Check(again.Status().Contains("(sim)"), "the port opens again after Dispose");
    }

    public static int Main(string[] args)
    {
        Declarations();
        Words();
        Session(args[0]);
        Console.WriteLine($"dotnet: {passed} passed, {failed} failed");
        return failed == 0 ? 0 : 1;
    }
}
