"""A proxy of the tests' own between a client and a broker, both on 127.0.0.1, that reads the
MQTT packets that pass and can hold them back: every packet by a delay each way (a broker far
away), and packets of one type in one direction by more (a SUBACK that comes late). Order is
kept in each direction, as on one TCP connection. Each packet is recorded with the time it was
passed on, and the packet itself.

    proxy = MqttProxy(broker_port, delay=0.02, hold={("to_client", SUBACK): 1.0})
    ... the daemon connects to 127.0.0.1:proxy.port ...
    proxy.passed("to_client", SUBACK)  ->  [time.monotonic() of each]
    proxy.packets("to_broker", PUBLISH)  ->  [(time.monotonic(), the packet's bytes) of each]
    proxy.close()
"""

import socket
import threading
import time

CONNECT, CONNACK, PUBLISH, PUBACK, SUBSCRIBE, SUBACK, DISCONNECT = 1, 2, 3, 4, 8, 9, 14
TO_BROKER, TO_CLIENT = "to_broker", "to_client"


def packet_length(data):
    """The whole length of the packet at the start of data, or None while its header is not
    all there."""
    multiplier, remaining = 1, 0
    for at in range(1, min(len(data), 5)):
        remaining += (data[at] & 0x7F) * multiplier
        if not data[at] & 0x80:
            return at + 1 + remaining
        multiplier *= 128
    return None


class Pump:
    """One direction of one connection: reads whole packets and passes each on once its time
    has come, never before one that came earlier."""

    def __init__(self, proxy, direction, source, sink):
        self.proxy, self.direction, self.source, self.sink = proxy, direction, source, sink
        self.queue, self.ready = [], threading.Condition()
        self.ended = False
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.send, daemon=True).start()

    def read(self):
        data, last = b"", 0.0
        try:
            while True:
                chunk = self.source.recv(65536)
                if not chunk:
                    break
                data += chunk
                while True:
                    length = packet_length(data)
                    if length is None or len(data) < length:
                        break
                    packet, data = data[:length], data[length:]
                    kind = packet[0] >> 4
                    due = time.monotonic() + self.proxy.delay + \
                        self.proxy.hold.get((self.direction, kind), 0.0)
                    last = max(last, due)
                    with self.ready:
                        self.queue.append((last, kind, packet))
                        self.ready.notify()
        except OSError:
            pass
        with self.ready:
            self.ended = True
            self.ready.notify()

    def send(self):
        while True:
            with self.ready:
                while not self.queue and not self.ended:
                    self.ready.wait()
                if not self.queue:
                    break
                due, kind, packet = self.queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    self.ready.wait(wait)
                    continue
                self.queue.pop(0)
            # Recorded as it goes on, before the other end can answer it.
            self.proxy.record(self.direction, kind, packet)
            try:
                self.sink.sendall(packet)
            except OSError:
                break
        for end in (self.sink, self.source):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class MqttProxy:
    def __init__(self, broker_port, delay=0.0, hold=None):
        self.broker_port, self.delay, self.hold = broker_port, delay, dict(hold or {})
        self.lock = threading.Lock()
        self.events = []   # (time, direction, packet type, packet), in the order passed on
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            broker = socket.create_connection(("127.0.0.1", self.broker_port))
            for end in (client, broker):
                end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += [client, broker]
            Pump(self, TO_BROKER, client, broker)
            Pump(self, TO_CLIENT, broker, client)

    def record(self, direction, kind, packet):
        with self.lock:
            self.events.append((time.monotonic(), direction, kind, packet))

    def passed(self, direction, kind):
        """When each packet of that type went on in that direction."""
        return [at for at, _ in self.packets(direction, kind)]

    def packets(self, direction, kind):
        """Each packet of that type that went on in that direction, with when."""
        with self.lock:
            return [(at, packet) for at, way, what, packet in self.events
                    if way == direction and what == kind]

    def close(self):
        self.listener.close()
        with self.lock:
            connections, self.connections = self.connections, []
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()
