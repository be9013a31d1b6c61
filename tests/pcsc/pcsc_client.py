#!/usr/bin/python3
"""PC/SC client steps with pyscard for pcscd_test.py, one step per run, so
that the caller can bound each with a time-out. Exit 0 when the step saw what
it should; otherwise a message on stderr and exit 1.

  client.py transmit READER APDU=RESPONSE ...  each APDU (hex) must get the
                                                response (hex; '*' any data)
  client.py wait READER STATE SECONDS          until SCardGetStatusChange
                                                shows STATE: present, empty or
                                                unavailable
  client.py connect-fails READER               SCardConnect must fail
  client.py parallel ROUNDS READER=APDU=RESPONSE ...
                                                each reader driven from a
                                                thread of its own, all at
                                                once: ROUNDS times the APDU,
                                                each time the response
"""
import sys
import threading
import time

from smartcard.scard import (SCARD_E_TIMEOUT, SCARD_LEAVE_CARD, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
                             SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_STATE_CHANGED, SCARD_SHARE_SHARED, SCARD_STATE_EMPTY,
                             SCARD_STATE_PRESENT, SCARD_STATE_UNAVAILABLE, SCARD_STATE_UNAWARE,
                             SCARD_STATE_UNKNOWN, SCardConnect, SCardDisconnect, SCardEstablishContext,
                             SCardGetErrorMessage, SCardGetStatusChange, SCardReleaseContext, SCardTransmit)


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def context():
    rv, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    if rv != SCARD_S_SUCCESS:
        fail('SCardEstablishContext: ' + SCardGetErrorMessage(rv))
    return ctx


def hexbytes(text):
    return list(bytes.fromhex(text))


def transmit(reader, pairs):
    ctx = context()
    rv, card, protocol = SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    if rv != SCARD_S_SUCCESS:
        fail('SCardConnect %s: %s' % (reader, SCardGetErrorMessage(rv)))
    pci = SCARD_PROTOCOL_T1 if protocol == SCARD_PROTOCOL_T1 else SCARD_PROTOCOL_T0
    for pair in pairs:
        apdu, expected = pair.split('=')
        rv, response = SCardTransmit(card, pci, hexbytes(apdu))
        if rv != SCARD_S_SUCCESS:
            fail('SCardTransmit %s: %s' % (apdu, SCardGetErrorMessage(rv)))
        got = bytes(response).hex().upper()
        want = expected.upper()
        ok = got.endswith(want[1:]) if want.startswith('*') else got == want
        if not ok:
            fail('%s gave %s, expected %s' % (apdu, got, want))
        print('%s -> %s' % (apdu, got))
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardReleaseContext(ctx)


def wait(reader, state, seconds):
    wanted = {'present': SCARD_STATE_PRESENT, 'empty': SCARD_STATE_EMPTY,
              'unavailable': SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN}[state]
    ctx = context()
    deadline = time.monotonic() + seconds
    current = SCARD_STATE_UNAWARE
    while True:
        left = int((deadline - time.monotonic()) * 1000)
        if left <= 0:
            fail('%s: no %s state within %s s (last state 0x%X)' % (reader, state, seconds, current))
        rv, states = SCardGetStatusChange(ctx, min(left, 1000), [(reader, current)])
        if rv not in (SCARD_S_SUCCESS, SCARD_E_TIMEOUT):
            if state == 'unavailable':  # the reader gone from the list is as good
                print('%s: %s' % (reader, SCardGetErrorMessage(rv)))
                return
            fail('SCardGetStatusChange: ' + SCardGetErrorMessage(rv))
        if rv == SCARD_S_SUCCESS:
            current = states[0][1] & ~SCARD_STATE_CHANGED  # the event count in the high half stays
            if current & wanted:
                print('%s: %s' % (reader, state))
                return


def connect_fails(reader):
    ctx = context()
    rv, card, _ = SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    if rv == SCARD_S_SUCCESS:
        SCardDisconnect(card, SCARD_LEAVE_CARD)
        fail('SCardConnect to %s succeeded with the line closed' % reader)
    print('SCardConnect: %s' % SCardGetErrorMessage(rv))


def parallel(rounds, jobs):
    failures = []
    start = threading.Barrier(len(jobs))

    def drive(reader, apdu, expected):
        try:
            ctx = context()
            rv, card, protocol = SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
            if rv != SCARD_S_SUCCESS:
                raise RuntimeError('SCardConnect %s: %s' % (reader, SCardGetErrorMessage(rv)))
            start.wait(30)
            for n in range(rounds):
                rv, response = SCardTransmit(card, protocol, hexbytes(apdu))
                got = bytes(response).hex().upper() if rv == SCARD_S_SUCCESS else SCardGetErrorMessage(rv)
                if got != expected.upper():
                    raise RuntimeError('%s, round %d: %s gave %s, expected %s' % (reader, n, apdu, got, expected))
            SCardDisconnect(card, SCARD_LEAVE_CARD)
            SCardReleaseContext(ctx)
        except Exception as e:  # reported by the main thread
            failures.append(str(e))
            start.abort()

    threads = [threading.Thread(target=drive, args=job.split('=')) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        fail('\n'.join(failures))
    print('%d rounds on %d readers at once' % (rounds, len(jobs)))


def main(argv):
    step, reader = argv[1], argv[2]  # for parallel: ROUNDS
    if step == 'transmit':
        transmit(reader, argv[3:])
    elif step == 'wait':
        wait(reader, argv[3], float(argv[4]))
    elif step == 'parallel':
        parallel(int(argv[2]), argv[3:])
    elif step == 'connect-fails':
        connect_fails(reader)
    else:
        fail('unknown step ' + step)


if __name__ == '__main__':
    main(sys.argv)
