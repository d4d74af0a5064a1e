"""kestrumd's stop on this host: the time from SIGTERM to the broker's PUBACK of the daemon's
own last offline passing to the daemon, and to the daemon's exit, with 1, 30 and 100 boards of
one board server (the socket way in, through tests/simlink's libkestrum; the first board from
its config, the others by its add), the broker (Debian's mosquitto on 127.0.0.1) reached through
tests/daemon/mqtt_proxy.py with no delay and with 20 ms each way. The tests' own pieces
(tests/daemon/test_kestrumd.py) start the broker, the board server, mosquitto_sub and kestrumd,
and readiness is theirs: the daemon's availability online and every board online as the
subscriber sees them.

    python3 kestrumd_stop.py BUILD_LINUX [REPEATS]        (default 5)

Each run: a daemon started, ready, then SIGTERM and a blocking wait for its exit. The offline is
the last PUBLISH the proxy passed to the broker after the signal, of the daemon's availability
topic with the payload offline; its PUBACK is the one with its packet ID passed back after it.
A run whose offline, board offlines or PUBACK are not all there fails the script. Prints a
Markdown table. Every wait is bounded (a start 60 s, a stop 30 s)."""

import os
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "daemon"))
import test_kestrumd as kit   # noqa: E402
from mqtt_proxy import MqttProxy, PUBACK, PUBLISH, TO_BROKER, TO_CLIENT   # noqa: E402

COUNTS = (1, 30, 100)
DELAYS = (0.0, 0.02)
# Debian's mosquitto as configured by default, and with Nagle's algorithm off on its sockets:
# its small PUBACKs otherwise wait for the TCP ACK of what it sent before, which the receiver
# may delay by its delayed-ACK time (40 ms on Linux).
BROKERS = (("defaults", ""), ("set_tcp_nodelay true", "set_tcp_nodelay true\n"))
START_WAIT = 60
STOP_WAIT = 30
ID = "stop"


def publish_fields(packet):
    """Topic, packet ID (None at QoS 0) and payload of an MQTT 3.1.1 PUBLISH packet."""
    at = 1
    while packet[at] & 0x80:
        at += 1
    at += 1
    length = (packet[at] << 8) | packet[at + 1]
    topic = packet[at + 2:at + 2 + length].decode("utf-8", "replace")
    at += 2 + length
    message_id = None
    if (packet[0] >> 1) & 3:
        message_id = (packet[at] << 8) | packet[at + 1]
        at += 2
    return topic, message_id, packet[at:]


def puback_id(packet):
    return (packet[2] << 8) | packet[3]


def stop_once(work, boards, broker, proxy, subscriber, names):
    """One run: (seconds to the offline's PUBACK, seconds to the exit)."""
    since = subscriber.count()
    daemon = kit.Daemon(work, boards, broker, name=ID, with_broker=False,
                        arguments=("--broker", "127.0.0.1:%d" % proxy.port, "--no-discovery"))
    try:
        for name in names:
            daemon.wait_ready(name, subscriber, since=since, timeout=START_WAIT)
        killer = threading.Timer(STOP_WAIT, daemon.process.kill)
        killer.start()
        signalled = time.monotonic()
        daemon.process.send_signal(signal.SIGTERM)
        code = daemon.process.wait()   # blocking: returns at the exit, not at a poll
        ended = time.monotonic()
        killer.cancel()
    finally:
        daemon.stop()
    if code != 0:
        raise RuntimeError("kestrumd ended with %d:\n%s" % (code, daemon.log()))
    published = [(at, publish_fields(packet)) for at, packet in
                 proxy.packets(TO_BROKER, PUBLISH) if at >= signalled]
    availability = "kestrum/daemon/%s/availability" % ID
    if not published or published[-1][1][0] != availability or published[-1][1][2] != b"offline":
        raise RuntimeError("the last publish after the signal was not the daemon's offline: %r"
                           % (published[-1:],))
    offline_at, (_, message_id, _) = published[-1]
    boards_offline = {topic for _, (topic, _, payload) in published if payload == b"offline"}
    missing = [n for n in names if "kestrum/board/%s/availability" % n not in boards_offline]
    if missing:
        raise RuntimeError("no offline passed for %d boards: %s" % (len(missing), missing[:5]))
    acks = [at for at, packet in proxy.packets(TO_CLIENT, PUBACK)
            if at >= offline_at and puback_id(packet) == message_id]
    if not acks:
        raise RuntimeError("no PUBACK of the offline (message %d) passed" % message_id)
    return acks[0] - signalled, ended - signalled


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))] if values else 0.0


def main():
    build = os.path.abspath(sys.argv[1])
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    kit.KESTRUMD = os.path.join(build, "daemon", "kestrumd")
    kit.SIMBOARD = os.path.join(build, "simboard", "simboard")
    kit.SIMLINK = os.path.join(build, "simlink")
    rows = []
    for count in COUNTS:
        work = tempfile.mkdtemp(prefix="kestrumd-stop-")
        ended = []
        try:
            names = ["B000"] + ["B%03d" % n for n in range(1, count)]
            boards = kit.Boards(work, "board serial=B000\n")
            ended.append(boards.stop)
            for name in names[1:]:
                if boards.ctl("add", "serial=" + name) is None:
                    raise RuntimeError("the board server did not add " + name)
            for label, settings in BROKERS:
                broker = kit.Broker(work, "max_queued_messages 100000\n" + settings)
                broker.start()
                ended.append(broker.stop)
                subscriber = kit.Subscriber(broker, topics=("kestrum/#",))
                ended.append(subscriber.stop)
                for delay in DELAYS:
                    proxy = MqttProxy(broker.port, delay=delay)
                    ended.append(proxy.close)
                    runs = [stop_once(work, boards, broker, proxy, subscriber, names)
                            for _ in range(repeats)]
                    proxy.close()
                    rows.append((count, label, delay, [a for a, _ in runs],
                                 [e for _, e in runs]))
                subscriber.stop()
                broker.stop()
        finally:
            kit.end_all(ended)
    print("| Boards | The broker | Its delay each way | SIGTERM to the offline's PUBACK, p50 "
          "| max | SIGTERM to the exit, p50 | max | Runs |")
    print("|---|---|---|---|---|---|---|---|")
    for count, label, delay, acked, exited in rows:
        print("| %d | %s | %s | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %d |" % (
            count, label, "%d ms" % round(delay * 1000) if delay else "none",
            percentile(acked, 0.5) * 1000, max(acked) * 1000,
            percentile(exited, 0.5) * 1000, max(exited) * 1000, len(acked)))


if __name__ == "__main__":
    main()
