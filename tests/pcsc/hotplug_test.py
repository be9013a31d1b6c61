#!/usr/bin/python3
"""pcscd finds the reader by itself: its libudev hotplug, fed by umockdev
with made-up USB devices, loads the driver's bundle for the bridge's ids
(058f:9720) and gives it a usb:... DEVICENAME, which the driver follows
through sysfs to the tty; each made-up tty leads to a vktl-sim pty.

As in pcscd_test.py, pcscd is private to the test: a mount namespace of its
own gives it /run/pcscd and /usr/lib/pcsc/drivers (holding only the built
ifd-vktl.bundle) from the test's folder, an empty reader.conf.d, and
umockdev's preload library, so /sys and /dev are the test bed's and the
machine's own devices are never seen. The test runs itself under
umockdev-wrapper (umockdev's uevents need it on the sending side); the
clients and simulators run without it.

The bundle is used as built but for its VKTLOptions, which offer two slots
per reader. The steps run in order: a reader there when pcscd starts, its
card seen by pcsc_scan and pyscard, its removal, the same reader plugged
into another socket, a second reader beside it, an adapter of another id
left alone, and a bridge with no reader of this family behind it refused
once. Where
umockdev, pcscd or mount namespaces are missing the test says so and is
skipped (exit 77).

  hotplug_test.py --bundle build/pcsc/ifd-vktl.bundle --sim build/vktl-sim
"""
import argparse
import atexit
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pcscd_test import CALL_TIMEOUT, CLIENT, PYTHON, SKIP, die_with_parent, skip  # noqa: E402

PRELOAD = 'libumockdev-preload.so.0'
NAME = 'VKTL Reader'  # the bundle's ifdFriendlyName
DEFAULT_OPTIONS = '<string>slots=all</string>'  # VKTLOptions as built
MIFARE_UID = '5A3C9E21'
ISO15693_UID = '315A7C11080104E0'
ARGS = None


def usb_device(name, bus, address, vendor, product, tty, acm=False):
    """A USB device in umockdev's description format, leaf first: the tty,
    (a usb-serial port,) the interface, the device."""
    dev = '/devices/pci0000:00/usb%d/%s' % (bus, name)
    iface = dev + '/%s:1.0' % name
    lines = []
    if acm:  # cdc-acm: <interface>/tty/ttyACM0
        lines += ['P: %s/tty/%s' % (iface, tty), 'N: %s' % tty, 'E: DEVNAME=/dev/%s' % tty, 'E: SUBSYSTEM=tty', '']
    else:  # usb-serial: <interface>/ttyUSB0/tty/ttyUSB0
        lines += ['P: %s/%s/tty/%s' % (iface, tty, tty), 'N: %s' % tty, 'E: DEVNAME=/dev/%s' % tty,
                  'E: SUBSYSTEM=tty', '',
                  'P: %s/%s' % (iface, tty), 'E: SUBSYSTEM=usb-serial', '']
    lines += ['P: %s' % iface, 'E: DEVTYPE=usb_interface', 'E: SUBSYSTEM=usb',
              'E: INTERFACE=255/0/0', 'A: bInterfaceNumber=00',
              'A: bInterfaceClass=ff', '',
              'P: %s' % dev, 'N: bus/usb/%03d/%03d' % (bus, address), 'E: DEVNAME=/dev/bus/usb/%03d/%03d' % (bus, address),
              'E: DEVTYPE=usb_device', 'E: SUBSYSTEM=usb', 'E: PRODUCT=%x/%x/100' % (vendor, product),
              'E: BUSNUM=%03d' % bus, 'E: DEVNUM=%03d' % address,
              'A: idVendor=%04x' % vendor, 'A: idProduct=%04x' % product, 'A: busnum=%d' % bus,
              'A: devnum=%d' % address, 'A: bNumInterfaces= 1', 'A: bConfigurationValue=1', '']
    return '/sys' + dev, '\n'.join(lines)


class Bench:
    """The umockdev test bed, the simulators and a private pcscd."""

    def __init__(self, bundle, sim):
        import gi
        gi.require_version('UMockdev', '1.0')
        from gi.repository import UMockdev
        self.bundle, self.sim = bundle, sim
        self.testbed = UMockdev.Testbed.new()
        self.dir = tempfile.mkdtemp(prefix='vktl-hotplug-')
        self.procs = []
        self.log = os.path.join(self.dir, 'pcscd.log')
        # The clients and simulators see the real /dev: no umockdev for them.
        self.env = {k: v for k, v in os.environ.items() if k not in ('LD_PRELOAD', 'UMOCKDEV_DIR')}
        self.env['PCSCLITE_CSOCK_NAME'] = os.path.join(self.dir, 'run', 'pcscd.comm')

    def simulator(self, name, *options):
        """A vktl-sim with its link in the test's folder; its trace file."""
        link, trace = os.path.join(self.dir, name + '.tty'), os.path.join(self.dir, name + '.trace')
        p = self.spawn([self.sim, '--quiet', '--link', link, '--trace', trace] + list(options), stdout=subprocess.PIPE)
        ready, _, _ = select.select([p.stdout], [], [], 10)
        if not ready or not p.stdout.readline():
            raise RuntimeError('vktl-sim did not start')
        return os.path.realpath(link), trace

    def plug(self, name, bus, address, tty, pty=None, vendor=0x058F, product=0x9720, acm=False, event=True):
        """Adds the device; its tty node leads to pty (a simulator's), or
        stays umockdev's own pty, with nothing behind it. What it became:
        its sysfs path, its /dev/bus/usb node and its tty."""
        for attempt in range(4):
            if attempt:
                # As if plugged in again, through a hub on that port: new
                # names all round, since pcscd takes each event only once.
                name, address, tty = '%s.%d' % (name, attempt), address + 100, '%s%d' % (tty.rstrip('0123456789'),
                                                                                      int(tty[6:]) + 10)
            syspath, description = usb_device(name, bus, address, vendor, product, tty, acm)
            if not self.testbed.add_from_string(description):
                raise RuntimeError('umockdev did not take the device ' + name)
            if pty:
                node = os.path.join(self.testbed.get_root_dir(), 'dev', tty)
                os.unlink(node)
                os.symlink(pty, node)
            device = {'sys': syspath, 'node': '/dev/bus/usb/%03d/%03d' % (bus, address), 'tty': '/dev/' + tty}
            if not event or self.announce(device):
                return device
            # Taken back, in case pcscd takes it after all, later.
            self.unplug(device)
        raise AssertionError('pcscd did not take the device %s:\n%s' % (name, self.log_text()))

    def announce(self, device):
        """The add event, and whether pcscd took it. Its libudev under
        umockdev's preload now and then reads no ids for a new device
        (udev_device_get_sysattr_value() failed) or drops the event without a
        word; the same event again is ignored."""
        before = len(self.log_text())
        self.testbed.uevent(device['sys'], 'add')
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = self.log_text()[before:]
            if device['node'] in text:
                return True
            if 'get_sysattr_value() failed' in text:
                return False
            time.sleep(0.1)
        return False

    def unplug(self, device):
        syspath = device['sys']
        # As the kernel tells it: every device under it, the deepest first.
        root = self.testbed.get_root_dir()
        devices = [d[len(root):] for d, _, files in os.walk(root + syspath) if 'uevent' in files]
        for d in sorted(devices, key=len, reverse=True):
            self.testbed.uevent(d, 'remove')
        self.testbed.remove_device(syspath)

    def start(self):
        for sub in ('run', 'drivers', 'reader.conf.d'):
            os.makedirs(os.path.join(self.dir, sub))
        bundle = os.path.join(self.dir, 'drivers', 'ifd-vktl.bundle')
        shutil.copytree(self.bundle, bundle, symlinks=False)
        # The bundle's own options choose the slots of the readers it finds.
        plist = os.path.join(bundle, 'Contents', 'Info.plist')
        with open(plist) as f:
            text = f.read()
        if DEFAULT_OPTIONS not in text:
            raise RuntimeError('%s: no %s to change' % (plist, DEFAULT_OPTIONS))
        with open(plist, 'w') as f:
            f.write(text.replace(DEFAULT_OPTIONS, '<string>slots=field,contact</string>'))
        script = ('mount -n -t tmpfs vktl-run /run && mkdir /run/pcscd && '
                  'mount -n --bind "$1/run" /run/pcscd && mount -n --bind "$1/drivers" /usr/lib/pcsc/drivers && '
                  'LD_PRELOAD=%s UMOCKDEV_DIR="$2" exec /usr/sbin/pcscd --foreground --debug '
                  '--config "$1/reader.conf.d"' % PRELOAD)
        env = dict(self.env, LIBMOUNT_UTAB=os.path.join(self.dir, 'utab'))
        with open(self.log, 'w') as log:
            self.pcscd = self.spawn(['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'sh',
                                     self.dir, self.testbed.get_root_dir()], stdout=log, stderr=subprocess.STDOUT,
                                    env=env)

    def spawn(self, argv, **kw):
        kw.setdefault('env', self.env)
        p = subprocess.Popen(argv, preexec_fn=die_with_parent, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
            if p.stdout:
                p.stdout.close()
        self.procs = []
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_text(self):
        with open(self.log, errors='replace') as f:
            return f.read()

    def run(self, argv, input=None, timeout=CALL_TIMEOUT, check=True):
        r = subprocess.run(argv, input=input, capture_output=True, text=True, env=self.env, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError('%s exited %d:\n%s%s' % (' '.join(argv), r.returncode, r.stdout, r.stderr))
        return r

    def client(self, *args, timeout=CALL_TIMEOUT):
        return self.run([PYTHON, CLIENT] + list(args), timeout=timeout)

    def readers(self):
        """pcsc_scan's list of readers, names only."""
        r = self.run(['pcsc_scan', '-r'], timeout=10, check=False)
        return [line.split(': ', 1)[1] for line in r.stdout.splitlines() if ': ' in line and line[:1].isdigit()]

    def until(self, what, test, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.pcscd.poll() is not None:
                raise AssertionError('pcscd ended:\n' + self.log_text())
            names = self.readers()
            if test(names):
                return names
            time.sleep(0.3)
        raise AssertionError('%s: not within %d s (readers: %s)\n%s' % (what, seconds, names, self.log_text()))


def ours(names):
    return sorted(n for n in names if n.startswith(NAME + ' '))


class PcscdHotplug(unittest.TestCase):
    bench = None

    @classmethod
    def setUpClass(cls):
        b = cls.bench = Bench(ARGS.bundle, ARGS.sim)
        atexit.register(b.stop)
        b.mifare, _ = b.simulator('mifare', '--cards', 'mifare1k')
        b.iso15693, _ = b.simulator('iso15693', '--cards', 'iso15693')
        other, b.other_trace = b.simulator('other', '--cards', 'mifare1k')
        stranger, _ = b.simulator('stranger', '--no-marker')
        # There before pcscd starts: found when it enumerates.
        b.first = b.plug('1-1', 1, 2, 'ttyUSB0', b.mifare, event=False)
        b.other = b.plug('1-4', 1, 6, 'ttyUSB3', other, vendor=0x067B, product=0x2303, event=False)
        b.stranger_pty = stranger
        b.start()

    @classmethod
    def tearDownClass(cls):
        if cls.bench:
            cls.bench.stop()

    def test_01_reader_found_at_start_with_its_slots(self):
        names = self.bench.until('the reader', lambda n: NAME + ' 00 00' in n)
        # The field and the contact slot, as the bundle's VKTLOptions say.
        self.assertEqual(ours(names), [NAME + ' 00 00', NAME + ' 00 01'])
        self.assertIn('usb:058f/9720:libudev:0:%(node)s: the serial port %(tty)s' % self.bench.first,
                      self.bench.log_text())

    def test_02_pcsc_scan_and_pyscard_see_the_card(self):
        out = self.bench.run(['pcsc_scan', '-n', '-t', '2'], timeout=30, check=False).stdout
        self.assertIn('3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A', out)
        self.bench.client('transmit', NAME + ' 00 00', 'FFCA000000=%s9000' % MIFARE_UID)

    def test_03_removal_is_seen(self):
        self.bench.unplug(self.bench.first)
        self.bench.until('the reader gone', lambda n: not ours(n))

    def test_04_plugged_into_another_socket(self):
        self.bench.plug('1-2', 1, 3, 'ttyUSB1', self.bench.mifare)
        names = self.bench.until('the reader back', lambda n: len(ours(n)) == 2)
        self.bench.client('transmit', names[names.index(ours(names)[0])], 'FFCA000000=%s9000' % MIFARE_UID)

    def test_05_a_second_reader_beside_it(self):
        # On another bus, as cdc-acm names its tty.
        self.bench.plug('2-1', 2, 2, 'ttyACM0', self.bench.iso15693, acm=True)
        names = ours(self.bench.until('two readers', lambda n: len(ours(n)) == 4))
        fields = [n for n in names if n.endswith(' 00')]
        self.assertEqual(len(fields), 2, names)
        uids = set()
        for field in fields:
            out = self.bench.client('transmit', field, 'FFCA000000=*9000').stdout
            uids.add(out.split('-> ')[1].strip()[:-4])
        self.assertEqual(uids, {MIFARE_UID, ISO15693_UID})

    def test_06_an_adapter_of_another_id_is_left_alone(self):
        text = self.bench.log_text()
        self.assertFalse('usb:067b/2303' in text.lower(), 'pcscd gave the driver the adapter of another id')
        self.assertFalse('ifd-vktl: %s:' % self.bench.other['tty'] in text, 'the driver opened its tty')
        with open(self.bench.other_trace) as trace:  # nobody spoke to its reader
            self.assertEqual([line for line in trace if not line.startswith('#')], [])

    def test_07_a_bridge_with_another_device_behind_it_is_refused_once(self):
        stranger = self.bench.plug('1-5', 1, 7, 'ttyUSB4', self.bench.stranger_pty)
        deadline = time.monotonic() + 20
        failed = 'Failed (usb:058f/9720:libudev:0:%s)' % stranger['node']
        while failed not in self.bench.log_text() and time.monotonic() < deadline:
            time.sleep(0.3)
        text = self.bench.log_text()
        # Said once, however often it was tried (a busy machine may first
        # see it silent, which is said once too).
        said = [line.split(' ', 1)[1] for line in text.splitlines() if 'ifd-vktl: %s:' % stranger['tty'] in line]
        self.assertIn('ifd-vktl: %s: the device answers but is not a VKTL reader (code -97)' % stranger['tty'], said,
                      text)
        self.assertEqual(len(said), len(set(said)), said)
        self.assertEqual(len(ours(self.bench.readers())), 4)  # the two readers go on


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--bundle', required=True)
    parser.add_argument('--sim', required=True)
    ARGS, rest = parser.parse_known_args()
    for tool in ('/usr/sbin/pcscd', shutil.which('pcsc_scan'), shutil.which('unshare')):
        if not tool or not os.path.exists(tool):
            skip('pcscd, pcsc-tools and util-linux are needed (scripts/install-deps.sh installs them)')
    if subprocess.run([PYTHON, '-c', 'import smartcard'], capture_output=True).returncode != 0:
        skip('pyscard is needed for %s (apt-get install python3-pyscard)' % PYTHON)
    probe = subprocess.run([PYTHON, '-c', 'import gi; gi.require_version("UMockdev", "1.0")'], capture_output=True)
    if probe.returncode != 0 or not shutil.which('umockdev-wrapper'):
        skip('umockdev is needed to make up USB devices (apt-get install umockdev gir1.2-umockdev-1.0 python3-gi)')
    probe = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'true'], capture_output=True, text=True)
    if probe.returncode != 0:
        skip('no mount namespaces here (%s); the private pcscd needs them (run as root)' % probe.stderr.strip())
    if PRELOAD not in os.environ.get('LD_PRELOAD', ''):
        # umockdev's test bed sends its uevents only from a preloaded process.
        os.execvp('umockdev-wrapper', ['umockdev-wrapper', PYTHON] + sys.argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # atexit still stops the daemons
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, failfast=True).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == '__main__':
    main()
