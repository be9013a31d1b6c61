#!/usr/bin/python3
"""The driver inside a real pcscd, worked by real PC/SC clients (pcsc_scan,
scriptor, opensc-tool, pyscard) against the simulated reader.

The pcscd is private to the test and shares nothing with a system one: it runs
in a mount namespace of its own where /run/pcscd (its socket's fixed place)
and /usr/lib/pcsc/drivers are folders of the test, and the clients reach it
through PCSCLITE_CSOCK_NAME. It needs the right to make mount namespaces
(root, as CI runs); without it the test says so and is skipped (exit 77).

The steps run in order on one reader: MIFARE card first, then cards taken out
and put in through vktl-sim's control socket, then the line unplugged and
plugged back. Every client call and wait has a time-out, and every process
started here is stopped at the end, also on failure.

  pcscd_test.py --driver build/pcsc/libifd_vktl.so --sim build/vktl-sim
"""
import argparse
import atexit
import ctypes
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, 'pcsc_client.py')
PYTHON = '/usr/bin/python3'
NAME = 'VKTL Test'
FIELD = NAME + ' 00 00'
CONTACT = NAME + ' 00 01'  # right after the field
SAM0 = NAME + ' 00 02'
# A second reader, for calls on two readers at once.
OTHER = 'VKTL Other'
OTHER_FIELD = OTHER + ' 01 00'  # pcscd numbers the readers of a driver
OPENSC_PKCS11 = '/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so'
CALL_TIMEOUT = 30  # seconds for any one client call
KEY_SEEN_NOWHERE = 'A1B2C3D4E5F6'  # the wrong key the MIFARE step loads

ARGS = None


def die_with_parent():
    # A test killed on its time-out takes its daemons with it.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def skip(reason):
    print('SKIP: ' + reason)
    sys.exit(SKIP)


class Bench:
    """vktl-sim and a private pcscd with the driver, in a folder of their own."""

    def __init__(self, driver, sim):
        self.driver, self.sim = driver, sim
        self.dir = tempfile.mkdtemp(prefix='vktl-pcscd-')
        self.procs = []
        self.ctl = os.path.join(self.dir, 'control')
        self.tty = os.path.join(self.dir, 'tty')
        self.other_tty = os.path.join(self.dir, 'other-tty')
        self.log = os.path.join(self.dir, 'pcscd.log')
        self.env = dict(os.environ, PCSCLITE_CSOCK_NAME=os.path.join(self.dir, 'run', 'pcscd.comm'))

    def start(self):
        for sub in ('run', 'drivers/serial', 'reader.conf.d'):
            os.makedirs(os.path.join(self.dir, sub))
        shutil.copy(self.driver, os.path.join(self.dir, 'drivers', 'serial', 'libifd_vktl.so'))
        for argv in (['--cards', 'mifare1k', '--control', self.ctl, '--link', self.tty],
                     ['--cards', 'iso15693', '--link', self.other_tty]):
            sim = self.spawn([self.sim, '--quiet'] + argv, stdout=subprocess.PIPE)
            ready, _, _ = select.select([sim.stdout], [], [], 10)
            if not ready or not sim.stdout.readline():
                raise RuntimeError('vktl-sim did not start')
        with open(os.path.join(self.dir, 'reader.conf.d', 'vktl'), 'w') as conf:
            for name, tty in ((NAME, self.tty), (OTHER, self.other_tty)):
                conf.write('FRIENDLYNAME "%s"\nDEVICENAME %s\nLIBPATH /usr/lib/pcsc/drivers/serial/libifd_vktl.so\n'
                           'CHANNELID 0\n\n' % (name, tty))
        # /run/pcscd may not exist on the machine: a tmpfs over /run (in the
        # namespace only) makes room for it. mount keeps its notes in a file
        # of ours. No --apdu: pcscd's own APDU log would show the keys the
        # step loads, and the test looks for them in the log.
        script = ('mount -n -t tmpfs vktl-run /run && mkdir /run/pcscd && '
                  'mount -n --bind "$1/run" /run/pcscd && mount -n --bind "$1/drivers" /usr/lib/pcsc/drivers && '
                  'exec /usr/sbin/pcscd --foreground --debug --config "$1/reader.conf.d"')
        env = dict(os.environ, LIBMOUNT_UTAB=os.path.join(self.dir, 'utab'))
        with open(self.log, 'w') as log:
            self.pcscd = self.spawn(['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'sh',
                                     self.dir], stdout=log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.pcscd.poll() is not None:
                raise RuntimeError('pcscd ended at start:\n' + self.log_text())
            r = self.run(['pcsc_scan', '-r'], timeout=10, check=False)
            if FIELD in r.stdout and OTHER_FIELD in r.stdout:
                return
            time.sleep(0.3)
        raise RuntimeError('pcscd did not list the reader:\n' + self.log_text())

    def spawn(self, argv, **kw):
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

    def control(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.ctl)
            s.sendall((line + '\n').encode())
            answer = b''
            while not answer.endswith(b'\n'):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        answer = answer.decode().strip()
        if not answer.startswith('ok'):
            raise AssertionError('vktl-sim control "%s": %s' % (line, answer))
        return answer

    def run(self, argv, input=None, timeout=CALL_TIMEOUT, check=True):
        r = subprocess.run(argv, input=input, capture_output=True, text=True, env=self.env, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError('%s exited %d:\n%s%s' % (' '.join(argv), r.returncode, r.stdout, r.stderr))
        return r

    def client(self, *args, timeout=CALL_TIMEOUT):
        return self.run([PYTHON, CLIENT] + list(args), timeout=timeout)

    def wait(self, reader, state, seconds=10):
        return self.client('wait', reader, state, str(seconds), timeout=seconds + 10)


class PcscdWithDriver(unittest.TestCase):
    bench = None

    @classmethod
    def setUpClass(cls):
        cls.bench = Bench(ARGS.driver, ARGS.sim)
        atexit.register(cls.bench.stop)
        cls.bench.start()

    @classmethod
    def tearDownClass(cls):
        if cls.bench:
            cls.bench.stop()

    def scan(self, seconds=2):
        # pcsc_scan -t ends after that many seconds of watching.
        return self.bench.run(['pcsc_scan', '-n', '-t', str(seconds)], timeout=seconds + 20, check=False).stdout

    def test_01_pcsc_scan_lists_the_reader_and_its_slots(self):
        out = self.bench.run(['pcsc_scan', '-r']).stdout
        for slot in range(6):  # the field, the contact slot, SAM 0 to 3
            self.assertIn('%s 00 %02d' % (NAME, slot), out)

    def test_02_pcsc_scan_shows_the_mifare_atr(self):
        self.assertIn('3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A', self.scan())

    def test_03_opensc_tool_lists_the_readers(self):
        out = self.bench.run(['opensc-tool', '-l']).stdout
        self.assertIn(FIELD, out)
        self.assertIn(SAM0, out)

    def test_04_pyscard_mifare_keys_and_blocks(self):
        self.bench.client('transmit', FIELD,
                          'FFCA000000=5A3C9E219000',
                          'FF82000006' + KEY_SEEN_NOWHERE + '=9000',
                          'FF860000050100046000=6300',  # the wrong key
                          'FF82000106FFFFFFFFFFFF=9000',
                          'FF860000050100046001=9000',
                          'FFB0000410=' + '00' * 16 + '9000',
                          'FFD6000410' + '0123456789ABCDEF' * 2 + '=9000',
                          'FFB0000410=' + '0123456789ABCDEF' * 2 + '9000')

    def test_05_loaded_keys_are_in_no_log(self):
        text = self.bench.log_text().upper()
        self.assertIn('IFD-VKTL', text)  # the driver's lines are there
        for form in (KEY_SEEN_NOWHERE, ' '.join(KEY_SEEN_NOWHERE[i:i + 2] for i in range(0, 12, 2))):
            self.assertNotIn(form, text)

    def test_06_removal_and_insertion_seen_by_get_status_change(self):
        self.bench.control('remove mifare1k')
        self.bench.wait(FIELD, 'empty')
        self.bench.control('insert tcl-a')
        self.bench.wait(FIELD, 'present')

    def test_07_pcsc_scan_shows_the_tcl_card_atr(self):
        self.assertIn('3B 84 80 01 56 4B 54 4C 00', self.scan())

    def test_08_scriptor_selects_by_aid(self):
        r = self.bench.run(['scriptor', '-r', FIELD], input='00 A4 04 00 07 A0 00 00 00 03 10 10\n')
        self.assertIn('90 00', r.stdout)

    def test_09_pyscard_reads_an_iso15693_tag(self):
        self.bench.control('remove tcl-a')
        self.bench.wait(FIELD, 'empty')
        self.bench.control('insert iso15693')
        self.bench.wait(FIELD, 'present')
        self.bench.client('transmit', FIELD, 'FFCA000000=315A7C11080104E09000', 'FFB0000004=424F4F4B9000')

    def test_10_pyscard_talks_to_a_sam(self):
        self.bench.client('transmit', SAM0, '00A4040009A00000009953414D30=*9000')

    def test_11_pkcs11_applications_see_the_contact_slot(self):
        # OpenSC's PKCS#11 module, as Firefox and ssh load it, with its
        # default configuration.
        if not os.path.exists(OPENSC_PKCS11):
            self.skipTest(OPENSC_PKCS11 + ' is missing (apt-get install opensc-pkcs11)')
        out = self.bench.run(['pkcs11-tool', '--module', OPENSC_PKCS11, '-L']).stdout
        self.assertIn(CONTACT, out)

    def test_12_two_readers_driven_at_once(self):
        self.bench.client('parallel', '40', FIELD + '=FFB0000004=424F4F4B9000',
                          OTHER_FIELD + '=FFCA000000=315A7C11080104E09000')

    def test_13_line_closed_and_back(self):
        self.bench.control('unplug')
        self.bench.wait(FIELD, 'unavailable')
        self.bench.client('connect-fails', FIELD)
        self.bench.control('plug')
        self.bench.wait(FIELD, 'present', seconds=20)
        self.bench.client('transmit', FIELD, 'FFB0000004=424F4F4B9000')


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--driver', required=True)
    parser.add_argument('--sim', required=True)
    ARGS, rest = parser.parse_known_args()
    for tool in ('/usr/sbin/pcscd', shutil.which('pcsc_scan'), shutil.which('scriptor'), shutil.which('opensc-tool'),
                 shutil.which('unshare')):
        if not tool or not os.path.exists(tool):
            skip('pcscd, pcsc-tools, opensc and util-linux are needed (scripts/install-deps.sh installs them)')
    if subprocess.run([PYTHON, '-c', 'import smartcard'], capture_output=True).returncode != 0:
        skip('pyscard is needed for %s (apt-get install python3-pyscard)' % PYTHON)
    probe = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'true'], capture_output=True, text=True)
    if probe.returncode != 0:
        skip('no mount namespaces here (%s); the private pcscd needs them (run as root)' % probe.stderr.strip())
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # atexit still stops the daemons
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, failfast=True).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == '__main__':
    main()
