#!/usr/bin/env python3
"""Independent check of Velmora's HID service record.

    hid_record_peer.py sdp RECORD.xml OUT.pcap
        Puts the record (BlueZ's SDP XML form) into an SDP
        ServiceSearchAttributeResponse inside a synthetic HCI capture, as the
        phone would receive it, and prints tshark's decoding (-V).
    hid_record_peer.py usbhid RECORD.xml OUT.pcap [REPORT...]
        Takes the report descriptor out of attribute 0x0206 and puts it, with
        one input report of each kind (or the REPORTs given, in hex, report
        ID first), into a synthetic usbmon capture of a HID device, and
        prints tshark's decoding (-V).

Only the standard library and tshark are used: the SDP data elements, the
L2CAP frames and the usbmon records are written here from their public
formats, not by Velmora's code.
"""
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET


# --- SDP data elements ------------------------------------------------------

def _sized(kind, body):
    if len(body) < 0x100:
        return bytes([(kind << 3) | 5, len(body)]) + body
    return bytes([(kind << 3) | 6]) + struct.pack('>H', len(body)) + body


def element(node):
    tag, value = node.tag, node.get('value')
    if tag == 'sequence':
        return _sized(6, b''.join(element(child) for child in node))
    if tag == 'uint8':
        return b'\x08' + struct.pack('>B', int(value, 0))
    if tag == 'uint16':
        return b'\x09' + struct.pack('>H', int(value, 0))
    if tag == 'uint32':
        return b'\x0a' + struct.pack('>I', int(value, 0))
    if tag == 'uuid':
        return b'\x19' + struct.pack('>H', int(value, 0))
    if tag == 'boolean':
        return b'\x28' + (b'\x01' if value == 'true' else b'\x00')
    if tag == 'text':
        data = bytes.fromhex(value) if node.get('encoding') == 'hex' else value.encode()
        return _sized(4, data)
    raise ValueError('unsupported element ' + tag)


def attribute_list(root):
    items = [b'\x09' + struct.pack('>H', 0) + b'\x0a' + struct.pack('>I', 0x00010005)]  # record handle
    for attribute in root.findall('attribute'):
        items.append(b'\x09' + struct.pack('>H', int(attribute.get('id'), 0)) + element(attribute[0]))
    return _sized(6, b''.join(items))


def report_descriptor(root):
    for attribute in root.findall('attribute'):
        if int(attribute.get('id'), 0) == 0x0206:
            for entry in attribute[0]:
                if entry[0].tag == 'uint8' and int(entry[0].get('value'), 0) == 0x22:
                    return bytes.fromhex(entry[1].get('value'))
    raise ValueError('no report descriptor in attribute 0x0206')


# --- captures ---------------------------------------------------------------

def pcap(linktype, packets):
    out = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, linktype)
    for i, data in enumerate(packets):
        out += struct.pack('<IIII', 1700000000, i * 1000, len(data), len(data)) + data
    return out


def hci_acl(received, cid, payload, handle=0x000b):
    l2cap = struct.pack('<HH', len(payload), cid) + payload
    acl = struct.pack('<HH', handle | 0x2000, len(l2cap)) + l2cap
    return struct.pack('>I', 1 if received else 0) + b'\x02' + acl


def sdp_capture(root):
    phone_cid, our_cid = 0x0040, 0x0041
    connect_req = struct.pack('<BBHHH', 0x02, 1, 4, 0x0001, phone_cid)
    connect_rsp = struct.pack('<BBHHHHH', 0x03, 1, 8, our_cid, phone_cid, 0, 0)
    pattern = _sized(6, b'\x19\x11\x24')
    ids = _sized(6, b'\x0a' + struct.pack('>I', 0x0000ffff))
    params = pattern + struct.pack('>H', 0xffff) + ids + b'\x00'
    request = struct.pack('>BHH', 0x06, 1, len(params)) + params
    lists = _sized(6, attribute_list(root))  # one record
    body = struct.pack('>H', len(lists)) + lists + b'\x00'
    response = struct.pack('>BHH', 0x07, 1, len(body)) + body
    return pcap(201, [hci_acl(True, 0x0001, connect_req), hci_acl(False, 0x0001, connect_rsp),
                      hci_acl(True, our_cid, request), hci_acl(False, phone_cid, response)])


def usbmon(urb, kind, transfer, endpoint, setup=None, data=b'', length=None):
    flag_setup = 0 if setup else ord('-')
    flag_data = 0 if data else ord('<')
    header = struct.pack('<QBBBBHbbqiiII', urb, ord(kind), transfer, endpoint, 3, 1, flag_setup, flag_data,
                         1700000000, 0, 0, len(data) if length is None else length, len(data))
    header += (setup or b'\x00' * 8) + struct.pack('<iiII', 0, 0, 0, 0)
    return header + data


SAMPLE_REPORTS = [
    bytes([0x01, 0x02, 0x00, 0x04, 0x05, 0, 0, 0, 0, 0x00]),  # keyboard: Shift, a, b
    bytes([0x02, 0x04, 0x00]),  # consumer: bit 2 (Home)
    bytes([0x02, 0x00, 0x04]),  # consumer: bit 10 (Volume Increment)
    bytes([0x0a, 0x01, 0x05, 0xfb, 0x00, 0xff]),  # mouse: button 1, X 5, Y -5, Z 0, wheel -1
    bytes([0x0b, 0x01, 0xff, 0x3f, 0xff, 0x7f]),  # pointer: button 1, X 16383, Y 32767
]


def usbhid_capture(descriptor, reports=SAMPLE_REPORTS):
    """Input reports (report ID first, no HIDP header) after the enumeration
    of a device with this report descriptor."""
    device = struct.pack('<BBHBBBBHHHBBBB', 18, 1, 0x0200, 0, 0, 0, 64, 0x1d6b, 0x0104, 0x0100, 1, 2, 0, 1)
    interface = struct.pack('<BBBBBBBBB', 9, 4, 0, 0, 1, 3, 0, 0, 0)
    hid = struct.pack('<BBHBBBH', 9, 0x21, 0x0111, 0, 1, 0x22, len(descriptor))
    endpoint = struct.pack('<BBBBHB', 7, 5, 0x81, 3, 64, 1)
    body = interface + hid + endpoint
    config = struct.pack('<BBHBBBBB', 9, 2, 9 + len(body), 1, 1, 0, 0x80, 50) + body
    get = lambda value, index, length: struct.pack('<BBHHH', 0x80 | (1 if value >> 8 == 0x22 else 0), 6, value,
                                                  index, length)
    packets = [
        usbmon(1, 'S', 2, 0x80, get(0x0100, 0, 18), length=18), usbmon(1, 'C', 2, 0x80, data=device),
        usbmon(2, 'S', 2, 0x80, get(0x0200, 0, len(config)), length=len(config)),
        usbmon(2, 'C', 2, 0x80, data=config),
        usbmon(3, 'S', 2, 0x80, get(0x2200, 0, len(descriptor)), length=len(descriptor)),
        usbmon(3, 'C', 2, 0x80, data=descriptor),
    ]
    for i, report in enumerate(reports):
        packets.append(usbmon(10 + i, 'S', 1, 0x81, length=64))
        packets.append(usbmon(10 + i, 'C', 1, 0x81, data=report))
    return pcap(220, packets)


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ('sdp', 'usbhid') or (sys.argv[1] == 'sdp' and len(sys.argv) > 4):
        sys.exit(__doc__)
    root = ET.parse(sys.argv[2]).getroot()
    reports = [bytes.fromhex(r) for r in sys.argv[4:]] or SAMPLE_REPORTS
    capture = sdp_capture(root) if sys.argv[1] == 'sdp' else usbhid_capture(report_descriptor(root), reports)
    with open(sys.argv[3], 'wb') as f:
        f.write(capture)
    result = subprocess.run(['tshark', '-n', '-r', sys.argv[3], '-V'], capture_output=True, text=True)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    sys.exit(result.returncode)


if __name__ == '__main__':
    main()
