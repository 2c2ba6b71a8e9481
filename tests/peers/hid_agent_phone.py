#!/usr/bin/env python3
"""A phone that drives bluetooth-hid-tool's agent and replay commands.

    hid_agent_phone.py TOOL FOLDER ADDRESS COMMANDS.json

Serves ADDRESS-17 and ADDRESS-19 in the loopback FOLDER, starts TOOL on it,
asks it to connect, opens the input gate, then sends each command of the
JSON list COMMANDS.json to the tool, one at a time, each once the previous
one's "result" (or "error") line has come back. Meanwhile and for a second
after the last answer it reads every report on the interrupt channel,
stamped by this process's own monotonic clock. Prints one JSON object:
{"results":[...],"reports":[{"hex":...,"ms":...},...]} where "ms" counts
from the first report after the initial one.

Only the standard library and hid_phone.py are used.
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hid_phone import listen  # noqa: E402


def main():
    tool, folder, address, commands_file = sys.argv[1:5]
    with open(commands_file) as f:
        commands = json.load(f)
    control_listener = listen(os.path.join(folder, address + '-17'))
    interrupt_listener = listen(os.path.join(folder, address + '-19'))
    defaults = tempfile.mkdtemp(prefix='velmora-agent-phone-')
    env = dict(os.environ, VELMORA_DEFAULTS_FILE=os.path.join(defaults, 'defaults.plist'))
    link = subprocess.Popen([tool, '--loopback', folder, '--paired', address], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env)
    out = link.stdout.fileno()
    buffered = b''

    def send(command):
        link.stdin.write((json.dumps(command) + '\n').encode())
        link.stdin.flush()

    def take_lines():
        # Reads what the tool wrote, unbuffered, so that select never misses
        # a line already read; returns the complete lines.
        nonlocal buffered
        chunk = os.read(out, 65536)
        if not chunk:
            raise SystemExit('the tool exited')
        buffered += chunk
        *lines, buffered = buffered.split(b'\n')
        return [json.loads(line) for line in lines if line.strip()]

    try:
        send({'command': 'autoConnect', 'source': 'agent phone'})
        control, _ = control_listener.accept()
        interrupt, _ = interrupt_listener.accept()
        interrupt.setblocking(False)
        deadline = time.monotonic() + 10
        connected = False
        while not connected:
            if time.monotonic() > deadline:
                raise SystemExit('the tool did not connect')
            ready, _, _ = select.select([out], [], [], 0.05)
            if ready:
                connected = any(e.get('event') == 'connected' and e.get('connected') for e in take_lines())
        send({'command': 'gate', 'enabled': True})
        time.sleep(0.2)
        while True:  # the initial report and the gate's own releases
            try:
                interrupt.recv(64)
            except BlockingIOError:
                break
        reports, results, first = [], [], None
        pending = list(commands)
        waiting = False
        quiet_until = None
        while True:
            now = time.monotonic()
            if not waiting and pending:
                send(pending.pop(0))
                waiting = True
                answer_deadline = now + 5
            if not waiting and not pending and quiet_until is None:
                quiet_until = now + 1.0
            if quiet_until is not None and now >= quiet_until:
                break
            if waiting and now > answer_deadline:
                raise SystemExit('no answer from the tool')
            ready, _, _ = select.select([interrupt, out], [], [], 0.01)
            if interrupt in ready:
                stamp = time.monotonic()
                data = interrupt.recv(64)
                if first is None:
                    first = stamp
                reports.append({'hex': data.hex(), 'ms': round((stamp - first) * 1000, 1)})
            if out in ready:
                for event in take_lines():
                    if event.get('event') in ('result', 'error'):
                        results.append(event)
                        waiting = False
        print(json.dumps({'results': results, 'reports': reports}), flush=True)
    finally:
        link.terminate()
        link.wait(10)


if __name__ == '__main__':
    main()
