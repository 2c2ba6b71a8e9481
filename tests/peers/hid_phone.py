#!/usr/bin/env python3
"""A phone on Velmora's loopback Bluetooth folder.

    hid_phone.py FOLDER ADDRESS serve OUT.pcap
        Serves ADDRESS-17 and ADDRESS-19 for Velmora's outgoing opens, reads
        the first report on the interrupt channel, then sends one HID control
        request of each transaction type and records Velmora's replies in a
        synthetic HCI capture (L2CAP on PSM 17) that tshark's bthid dissector
        decodes. Prints JSON lines: {"event":"listening"},
        {"event":"initialReport","hex":...}, one {"event":"reply",...} per
        request with tshark's reading, then {"event":"done"}.
    hid_phone.py FOLDER ADDRESS connectIn
        Opens the interrupt channel and then the control channel towards
        Velmora, as a phone does after pairing, and prints the first report.
    hid_phone.py FOLDER ADDRESS record RECORD.xml OUT.pcap
        As connectIn, then reads every report until the file OUT.pcap.stop
        appears (or 60 s pass), printing {"event":"arrived","count":N} as each
        arrives; puts them, with the report descriptor of the
        service record Velmora published, into a synthetic usbmon capture and
        prints one {"event":"report","hex":...,"modifiers":[...],"keys":[...]}
        per report as tshark decodes it (modifier and key names as tshark
        gives them), then {"event":"done"}.
    hid_phone.py FOLDER ADDRESS watch
        Waits until Velmora listens in FOLDER (at most two minutes), opens its
        channels as connectIn does, then prints {"event":"report","hex":...}
        for each report on the interrupt channel as it arrives, until it is
        stopped, the channel closes ({"event":"closed"}) or ten minutes pass.
    hid_phone.py FOLDER ADDRESS pointer RECORD.xml OUT.pcap
        As record, for pointer reports (each arrival also gives its "hex"):
        one {"event":"report","hex":...,
        "t":SECONDS,"id":"0a"|"0b"|...,"button1":B,"x":X,"y":Y,"wheel":W}
        per report, t on the phone's own monotonic clock, the fields as
        tshark reads them through the descriptor (absent when it gives none).

Only the standard library and tshark are used.
"""
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xml.etree.ElementTree as ET  # noqa: E402

from hid_record_peer import hci_acl, pcap, report_descriptor, usbhid_capture  # noqa: E402

REQUESTS = [b'\x41', b'\x42', b'\x43', b'\x49\x01', b'\x52\x01\x00', b'\x60', b'\x71', b'\x15', b'\x90']


def say(**event):
    print(json.dumps(event), flush=True)


def listen(path):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.bind(path)
    s.listen(4)
    s.settimeout(20)
    return s


def capture(exchanges, out):
    phone_cid, our_cid = 0x0040, 0x0041
    # The phone (host) connects PSM 17; the capture is seen from Velmora.
    packets = [hci_acl(True, 0x0001, struct.pack('<BBHHH', 0x02, 1, 4, 17, phone_cid)),
               hci_acl(False, 0x0001, struct.pack('<BBHHHHH', 0x03, 1, 8, our_cid, phone_cid, 0, 0))]
    for request, reply in exchanges:
        packets.append(hci_acl(True, our_cid, request))
        packets.append(hci_acl(False, phone_cid, reply))
    with open(out, 'wb') as f:
        f.write(pcap(201, packets))
    fields = ['frame.number', 'bthid.transaction_type', 'bthid.parameter.report_type', 'bthid.result_code',
              'bthid.data.protocol_code', 'bthid.report_id', 'bthid.data']
    args = ['tshark', '-r', out, '-Y', 'bthid', '-T', 'fields', '-E', 'separator=|']
    for f in fields:
        args += ['-e', f]
    lines = subprocess.run(args, capture_output=True, text=True, check=True).stdout.splitlines()
    return {int(line.split('|')[0]): line.split('|')[1:] for line in lines}


def serve(folder, address, out):
    control_listener = listen(os.path.join(folder, address + '-17'))
    interrupt_listener = listen(os.path.join(folder, address + '-19'))
    say(event='listening')
    control, _ = control_listener.accept()
    interrupt, _ = interrupt_listener.accept()
    interrupt.settimeout(10)
    say(event='initialReport', hex=interrupt.recv(64).hex())
    control.settimeout(10)
    exchanges = []
    for request in REQUESTS:
        control.send(request)
        exchanges.append((request, control.recv(64)))
    decoded = capture(exchanges, out)
    for i, (request, reply) in enumerate(exchanges):
        frame = 4 + 2 * i  # the reply's frame number
        say(event='reply', request=request.hex(), reply=reply.hex(), tshark=decoded.get(frame, []))
    say(event='done')


def open_channels(folder, address):
    channels = []
    for psm in (19, 17):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.bind(os.path.join(folder, '%s-%d-%d' % (address, psm, os.getpid())))
        s.connect(os.path.join(folder, 'velmora-%d' % psm))
        channels.append(s)
    channels[0].settimeout(10)
    say(event='initialReport', hex=channels[0].recv(64).hex())
    return channels


def connect_in(folder, address):
    channels = open_channels(folder, address)  # noqa: F841 (kept open)
    sys.stdin.read()  # keep the channels until told to go


def watch(folder, address):
    deadline = time.monotonic() + 120
    while not all(os.path.exists(os.path.join(folder, 'velmora-%d' % psm)) for psm in (17, 19)):
        if time.monotonic() > deadline:
            say(event='error', message='Velmora never listened in ' + folder)
            return
        time.sleep(0.1)
    interrupt, control = open_channels(folder, address)  # noqa: F841 (control kept open)
    interrupt.settimeout(None)
    end = time.monotonic() + 600
    while time.monotonic() < end:
        ready, _, _ = select.select([interrupt], [], [], 1)
        if not ready:
            continue
        data = interrupt.recv(64)
        if not data:
            say(event='closed')
            return
        say(event='report', hex=data.hex())


def decode(record, reports, out):
    """tshark's reading of each report: the modifier keys down and the key usages."""
    descriptor = report_descriptor(ET.parse(record).getroot())
    with open(out, 'wb') as f:
        f.write(usbhid_capture(descriptor, [r[1:] for r in reports]))
    text = subprocess.run(['tshark', '-n', '-r', out, '-V'], capture_output=True, text=True, check=True).stdout
    blocks = text.split('HID Data: ')[1:]
    decoded = []
    for block in blocks:
        block = block.split('\nFrame ')[0]
        modifiers = re.findall(r'= Key: (\w+) \(0x[0-9a-f]+\): DOWN', block)
        keys = [k for k in re.findall(r'= Usage: Keyboard (.+?) \(0x0007, 0x00[0-9a-f]{2}\)', block)]
        decoded.append((block.split('\n')[0].strip(), modifiers, keys))
    return decoded


def read_reports(folder, address, out, announce=False):
    """(phone's monotonic time, bytes) of every report until OUT.stop appears;
    with `announce`, one {"event":"arrived","count":N} line as each arrives."""
    interrupt, control = open_channels(folder, address)
    interrupt.setblocking(False)
    reports = []
    stop = out + '.stop'
    for _ in range(600):
        if os.path.exists(stop):
            break
        ready, _, _ = select.select([interrupt], [], [], 0.1)
        if ready:
            data = interrupt.recv(64)
            if not data:
                break
            reports.append((time.monotonic(), data))
            if announce == 'hex':
                say(event='arrived', count=len(reports), hex=data.hex())
            elif announce:
                say(event='arrived', count=len(reports))
    while True:  # what arrived just before the stop
        try:
            data = interrupt.recv(64)
        except BlockingIOError:
            break
        if not data:
            break
        reports.append((time.monotonic(), data))
    return reports, control


def decode_pointer(record, reports, out):
    """tshark's reading of each report's report ID, first button, axes and wheel."""
    descriptor = report_descriptor(ET.parse(record).getroot())
    with open(out, 'wb') as f:
        f.write(usbhid_capture(descriptor, [r[1:] for r in reports]))
    text = subprocess.run(['tshark', '-n', '-r', out, '-V'], capture_output=True, text=True, check=True).stdout
    decoded = []
    for block in text.split('HID Data: ')[1:]:
        block = block.split('\nFrame ')[0]
        fields = {}
        m = re.search(r'Report ID: 0x([0-9a-f]+)', block)
        if m:
            fields['id'] = m.group(1)
        m = re.search(r'= Button: 1 \(primary/trigger\): (DOWN|UP)', block)
        if m:
            fields['button1'] = m.group(1) == 'DOWN'
        for name, key in (('X Axis', 'x'), ('Y Axis', 'y'), ('Wheel', 'wheel')):
            m = re.search(r'= (?:Usage: )?' + name + r': (-?\d+)', block)
            if m:
                fields[key] = int(m.group(1))
        decoded.append(fields)
    return decoded


def pointer(folder, address, record_xml, out):
    reports, control = read_reports(folder, address, out, announce='hex')
    for (t, raw), fields in zip(reports, decode_pointer(record_xml, [r for _, r in reports], out)):
        say(event='report', hex=raw.hex(), t=t, **fields)
    say(event='done')
    control.close()


def record(folder, address, record_xml, out):
    timed, control = read_reports(folder, address, out, announce=True)
    reports = [r for _, r in timed]
    for raw, (data, modifiers, keys) in zip(reports, decode(record_xml, reports, out)):
        say(event='report', hex=raw.hex(), tshark=data, modifiers=modifiers,
            keys=[k for k in keys if not k.startswith('Reserved')])
    say(event='done')
    control.close()


def main():
    if len(sys.argv) >= 4 and sys.argv[3] == 'serve' and len(sys.argv) == 5:
        serve(sys.argv[1], sys.argv[2], sys.argv[4])
    elif len(sys.argv) == 4 and sys.argv[3] == 'connectIn':
        connect_in(sys.argv[1], sys.argv[2])
    elif len(sys.argv) == 6 and sys.argv[3] == 'record':
        record(sys.argv[1], sys.argv[2], sys.argv[4], sys.argv[5])
    elif len(sys.argv) == 4 and sys.argv[3] == 'watch':
        watch(sys.argv[1], sys.argv[2])
    elif len(sys.argv) == 6 and sys.argv[3] == 'pointer':
        pointer(sys.argv[1], sys.argv[2], sys.argv[4], sys.argv[5])
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
