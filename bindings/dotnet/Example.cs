// vktl32 from C#: the library version, the reader's status text and serial
// number, and block 4 of the MIFARE Classic card in the field, read with the
// transport key.
//
//   Example.exe [DEVICE]
//
// DEVICE (Linux only: /dev/ttyUSB0, or the path vktl-sim prints) names the
// reader's port; without it the reader is found as Open_USB finds it.
using System;
using Vktl32;

public static class Example
{
    public static int Main(string[] args)
    {
        Console.WriteLine("library  " + Reader.LibraryVersion());
        try
        {
            using (Reader reader = args.Length > 0 ? Reader.Open(args[0]) : Reader.Open())
            {
                Console.WriteLine("status   " + reader.Status());
                Console.WriteLine("serial   " + reader.Serial());
                try
                {
                    uint card = reader.Card();
                    Console.WriteLine("card     " + card.ToString("X8"));
                    reader.Authenticate(1, new byte[] { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
                    Console.WriteLine("block 4  " + BitConverter.ToString(reader.ReadBlock(4)).Replace("-", ""));
                }
                catch (VktlException e)
                {
                    // No card, or one with other keys: the reader itself answered.
                    Console.WriteLine("card     " + e.Message);
                }
            }
            return 0;
        }
        catch (VktlException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }
}
