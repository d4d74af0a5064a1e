"""kestrumd from its Debian package, end to end in the kernel-level machine (scripts/guest.sh, as
root): the boards are USB gadgets of the Linux board server, reached through usbhid and
/dev/hidrawN; the broker is Debian's mosquitto on the guest's 127.0.0.1:1883, where the
packaged configuration looks for it; the clients are mosquitto_sub and mosquitto_pub.

    python3 test_kestrumd_usb.py BUILD_LINUX DEBS

DEBS holds the packages of build_test_debs.sh: 1/ the tree's, 2/ the next Debian revision.
systemd runs as the first process of a container of the guest's (its own process IDs, /proc and
/tmp; the guest's /run, devices, udev and network), so the package's maintainer scripts start,
restart and stop kestrumd.service as on a machine that systemd runs, and the daemon runs under
the unit's user and hardening; it reaches the boards only through the package's udev rule
(kestrum-cli's package, whose rule gives the seat's user access, is not installed). In order:
the install (the user, the boards' nodes given to its group, the unit enabled and started with
the packaged configuration, which owns every board and finds the broker on localhost); the
configuration changed, restart and reload; two boards of the service and a third of a second
daemon (run by hand as the unit's user) on one broker, seen by one subscriber; an input change
published; the service's page in Debian's chromium (selenium): its boards, a click reaching the
output report, an input change shown; sets reaching the board's output report; a table of bad
payloads; kestrum-cli refused a board the daemon owns; an unplug and a replug under the same
name; the broker stopped and started again; the upgrade (the service restarted, the administrator's configuration kept);
a daemon killed (its last will) and the service killed (restarted by systemd); the service
stopped; the purge. Prints "ok ..." or "FAIL ..." per check; exit code 1 when any failed. Every
wait is bounded."""

import grp
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
import test_kestrumd as kd   # noqa: E402  the broker, subscriber and board server helpers
from modbus_clients import Mbpoll   # noqa: E402

WAIT = 20   # seconds: emulation makes everything slower than on the host
failed = False


def ok(what):
    print("ok", what, flush=True)


DIAGNOSE = []   # called once at the first failure: what the broker and the daemons saw


def fail(what):
    global failed
    print("FAIL", what, flush=True)
    if not failed:
        for diagnose in DIAGNOSE:
            try:
                diagnose()
            except Exception as error:   # the test goes on all the same
                print("diagnosis:", error)
    failed = True


def check(what, condition, detail=""):
    if condition:
        ok(what)
    else:
        fail("%s%s" % (what, ": " + str(detail) if detail != "" else ""))
    return condition


def step(function):
    """Runs one step; an exception fails it and the rest goes on."""
    try:
        function()
    except Exception as error:   # a wait that ran out, a process that failed
        fail("%s: %s" % (function.__name__.replace("_", " "), error))


def run(*command, **options):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=120, **options)


class GadgetBoards(kd.Boards):
    """The Linux board server with its boards as USB gadgets (serve --usb)."""

    def __init__(self, work, config):
        self.session = "kdusb-%d" % os.getpid()
        conf = os.path.join(work, "boards.conf")
        with open(conf, "w") as text:
            text.write(config)
        self.count = len([line for line in config.splitlines() if line.startswith("board")])
        self.record = os.path.join(work, "record")
        self.process = subprocess.Popen([kd.SIMBOARD, "serve", self.session, "--usb", "--config",
                                         conf, "--record", self.record, "--parent", str(os.getpid())])
        if not kd.wait_until(lambda: len(self.nodes()) == self.count and
                             all(stat.S_ISCHR(os.stat(node).st_mode) for node in self.nodes().values()),
                             timeout=60, step=0.2):
            raise RuntimeError("the gadgets have no hidraw nodes: %s" % self.ctl("devices"))

    def nodes(self):
        """{board index: its /dev/hidrawN} for the boards that are devices now."""
        found = {}
        for line in (self.ctl("devices") or "").splitlines():
            words = line.split()
            if len(words) == 2 and words[1].startswith("/dev/"):
                found[int(words[0])] = words[1]
        return found


MANAGER = []   # systemd's process ID, as this namespace sees it


def in_container(*command):
    """A command run in systemd's namespaces, where systemctl, deb-systemd-invoke and the
    maintainer scripts reach it (it takes no connection from a process it can't see)."""
    return run("nsenter", "-t", MANAGER[0], "-m", "-p", *command)


def start_systemd(work):
    """systemd as the first process of a new PID and mount namespace, up to its target; the
    process that holds the namespace. The guest's udevd stays the one udev: systemd's own is
    masked, as are the timers and what this machine's image adds to sysinit.target."""
    if not os.path.ismount("/sys/fs/cgroup"):
        run("mount", "-t", "cgroup2", "none", "/sys/fs/cgroup")
    # A machine image's ban on starting services (Debian's container images have one) would
    # keep the postinst from starting the unit; the guest's root is an overlay that goes with it.
    if os.path.exists("/usr/sbin/policy-rc.d"):
        os.remove("/usr/sbin/policy-rc.d")
    units = "/etc/systemd/system"
    masked = ["systemd-udevd.service", "systemd-udevd-control.socket", "systemd-udevd-kernel.socket",
              "systemd-udev-trigger.service", "systemd-udev-settle.service", "timers.target"]
    if os.path.isdir(units + "/sysinit.target.wants"):
        masked += os.listdir(units + "/sysinit.target.wants")
    for unit in masked:
        if os.path.lexists(os.path.join(units, unit)) and not os.path.islink(os.path.join(units, unit)):
            continue
        if os.path.lexists(os.path.join(units, unit)):
            os.remove(os.path.join(units, unit))
        os.symlink("/dev/null", os.path.join(units, unit))
    with open(units + "/kestrum-guest.target", "w") as text:
        text.write("[Unit]\nDescription=the guest's own target\nRequires=basic.target\n"
                   "After=basic.target\n")
    manager = "/lib/systemd/systemd" if os.path.exists("/lib/systemd/systemd") else "/usr/lib/systemd/systemd"
    with open(os.path.join(work, "systemd.log"), "wb") as log:
        holder = subprocess.Popen(
            ["unshare", "--pid", "--mount", "--fork", "--propagation", "private", "sh", "-c",
             "mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp && exec env container=kestrum-guest "
             "%s --system --unit=kestrum-guest.target --log-target=kmsg --show-status=no" % manager],
            stdout=log, stderr=subprocess.STDOUT)

    def manager():
        try:
            with open("/proc/%d/task/%d/children" % (holder.pid, holder.pid)) as text:
                MANAGER[:] = text.read().split()[:1]
        except OSError:
            pass
        return MANAGER
    up = kd.wait_until(manager, timeout=10) and \
        kd.wait_until(lambda: in_container("systemctl", "is-system-running").stdout.strip() in
                      ("running", "degraded"), timeout=120, step=0.5)
    return holder, up


def journal(unit, since):
    """What the unit logged since a moment of the test, as the journal has it."""
    return run("journalctl", "-u", unit, "-o", "cat", "--no-pager", "--since", since).stdout


def as_daemon_user(command):
    """A command run as the unit runs kestrumd: its user, its group and supplementary groups."""
    return ["setpriv", "--reuid=_kestrumd", "--regid=_kestrumd", "--init-groups"] + command


def main():
    build, debs = sys.argv[1], sys.argv[2]
    # dpkg runs in systemd's container, whose /tmp is its own: packages of a tree under /tmp
    # (a clone there) are copied where it sees them, into the guest's overlay.
    shutil.copytree(debs, "/var/tmp/kestrumd-usb-debs", dirs_exist_ok=True)
    debs = "/var/tmp/kestrumd-usb-debs"
    kd.SIMBOARD = os.path.join(build, "simboard", "simboard")
    cli = os.path.join(build, "cli", "kestrum-cli")
    work = tempfile.mkdtemp(prefix="kestrumd-usb-")
    os.chmod(work, 0o755)
    started = time.monotonic()
    ended = []
    # The guest's loopback, which its init leaves down, carries the broker's traffic.
    lo = run("ip", "link", "set", "lo", "up") if os.path.exists("/usr/sbin/ip") else \
        run("busybox", "ip", "link", "set", "lo", "up")
    check("the guest's loopback is up", lo.returncode == 0, lo.stderr)
    # The guest's root is an overlay that goes with it: man-db's index, slow under emulation, is
    # left as it was.
    if os.path.exists("/var/lib/man-db/auto-update"):
        os.remove("/var/lib/man-db/auto-update")

    def deb(revision, package):
        return [os.path.join(debs, revision, name) for name in sorted(os.listdir(os.path.join(debs, revision)))
                if name.startswith(package + "_")][0]

    # Board 0 has a serial number and inputs on J1 4 to 7; board 1 none, so it is named by its
    # port; board 2 is the second daemon's.
    boards = GadgetBoards(work, "board serial=D1 j1dir=0xF0 j2dir=0x00 j1_drive=0xF0 j1_level=0x50\n"
                                "board serial= pid=0x0121\n"
                                "board serial=D3\n")
    ended.append(boards.stop)
    nodes = boards.nodes()
    listed = run(cli, "list").stdout.split("\n")
    port_name = [line.split()[3] for line in listed if line.endswith(" " + nodes[1])][0]
    names = {0: "D1", 1: port_name, 2: "D3"}
    check("board 1 is named by its port (%s)" % port_name, port_name.startswith("usb-"))

    boot = time.monotonic()
    holder, up = start_systemd(work)
    ended.append(lambda: (holder.kill(), holder.wait(timeout=WAIT)))
    check("systemd runs the guest's container (%.0f s to its target)" % (time.monotonic() - boot), up,
          MANAGER and in_container("systemctl", "is-system-running").stdout)
    broker = kd.Broker(work)
    broker.port = 1883
    try:
        broker.start()
    except RuntimeError as error:
        with open(os.path.join(work, "broker.log"), errors="replace") as text:
            fail("%s: %s" % (error, text.read()))
        raise
    ended.append(broker.stop)

    def diagnose():
        process = broker.process
        print("the broker %s; its log:" % ("is stopped" if process is None else "runs" if
                                          process.poll() is None else "ended: %s" % process.poll()))
        with open(os.path.join(work, "broker.log"), errors="replace") as text:
            print(text.read()[-4000:])
        with open("/proc/net/tcp") as text:
            print("/proc/net/tcp:\n" + text.read()[:3000])
        print("localhost here:", run("getent", "ahosts", "localhost").stdout,
              "in the container:", in_container("getent", "ahosts", "localhost").stdout)
        print("the service's journal:\n" + journal("kestrumd", journal_start)[-3000:])
        print("systemd's status:\n" + in_container("systemctl", "status", "kestrumd", "--no-pager").stdout)
    DIAGNOSE.append(diagnose)
    sub = kd.Subscriber(broker)
    ended.append(sub.stop)
    host = socket.gethostname()
    journal_start = time.strftime("%Y-%m-%d %H:%M:%S")

    def topic(index, what):
        return "kestrum/board/%s/%s" % (names[index], what)

    def node_given(node):
        state = os.stat(node)
        try:
            gid = grp.getgrnam("_kestrumd").gr_gid
        except KeyError:
            return False
        return state.st_gid == gid and stat.S_IMODE(state.st_mode) == 0o660

    package_seconds = 0.0

    # ---- The install ----
    def the_install():
        nonlocal package_seconds
        start = time.monotonic()
        done = in_container("dpkg", "-i", deb("1", "libkestrum1"), deb("1", "kestrumd"))
        package_seconds += time.monotonic() - start
        check("dpkg -i installs libkestrum1 and kestrumd", done.returncode == 0, done.stdout + done.stderr)
        user = pwd.getpwnam("_kestrumd")
        check("the postinst made the system user _kestrumd (uid %d, shell %s)" % (user.pw_uid, user.pw_shell),
              user.pw_uid < 1000 and user.pw_dir == "/nonexistent" and
              grp.getgrgid(user.pw_gid).gr_name == "_kestrumd")
        for index in range(3):
            node = boards.nodes()[index]
            state = os.stat(node)
            check("board %d's node %s is the group _kestrumd's, mode 0660 (%s %o)" %
                  (index, node, grp.getgrgid(state.st_gid).gr_name, stat.S_IMODE(state.st_mode)),
                  node_given(node))
        check("the unit is enabled", os.path.islink(
            "/etc/systemd/system/multi-user.target.wants/kestrumd.service"))
        check("the configuration is in place as a conffile",
              os.path.isfile("/etc/kestrum/kestrumd.conf") and "/etc/kestrum/kestrumd.conf" in
              run("dpkg-query", "-W", "-f", "${Conffiles}", "kestrumd").stdout)
        check("the postinst started the service", in_container("systemctl", "is-active", "kestrumd").stdout.strip()
              == "active", in_container("systemctl", "status", "kestrumd", "--no-pager").stdout)
        # As packaged: every board found, the broker on localhost, the host's name as its ID.
        for index in range(3):
            sub.wait(topic(index, "availability"), "online", timeout=WAIT)
            sub.wait(topic(index, "daemon"), host, timeout=WAIT)
        ok("as packaged the service owns the three boards and publishes them to localhost as %s" % host)
        user_of = in_container("ps", "-o", "user=", "-p", in_container("systemctl", "show", "-p", "MainPID", "--value",
                                                       "kestrumd").stdout.strip()).stdout.strip()
        check("the service runs as _kestrumd (%s)" % user_of, user_of == "_kestrumd")

    step(the_install)

    # As packaged no rescan is set: a plug is found when udev tells of it, through the unit's
    # sandbox (its netlink socket, its own user namespace); the scan of the safety net is a
    # minute apart.
    def a_plug_told_by_udev():
        start = sub.count()
        boards.ctl("unplug", "2")
        sub.wait(topic(2, "availability"), "offline", timeout=WAIT, since=start)
        gone = sub.count()
        plugged = time.monotonic()
        boards.ctl("plug", "2")
        # Within 40 s: before the safety net's scan could have come.
        sub.wait(topic(2, "availability"), "online", timeout=2 * WAIT, since=gone)
        ok("a board plugged in is taken %.1f s after its plug, at udev's word" %
           (time.monotonic() - plugged))

    step(a_plug_told_by_udev)

    # The service configured by its administrator (here the test): an ID and two boards, taken
    # at a restart; a reload reads the file again. Daemon B beside it on the third board.
    with open("/etc/kestrum/kestrumd.conf", "a") as text:
        text.write("\n; the test's\n[daemon]\nid = guest-a\nboards = D1 %s\nrescan = 300\n" % port_name)
        text.write("[modbus]\nenabled = true\n")
    logs = {}

    def the_configuration_changed():
        start = sub.count()
        done = in_container("systemctl", "restart", "kestrumd")
        check("systemctl restart kestrumd", done.returncode == 0, done.stderr)
        sub.wait("kestrum/daemon/%s/availability" % host, "offline", timeout=WAIT, since=start)
        sub.wait("kestrum/daemon/guest-a/availability", "online", timeout=WAIT, since=start)
        ok("the restarted service is guest-a; the one before it said it went offline")
        # Modbus on its default address: the unit leaves no capability for 502, so 1502; the units
        # kept in the state directory, the one place the unit lets it write.
        check("under its unit Modbus falls back to port 1502", kd.wait_until(
            lambda: "port 1502 instead" in journal("kestrumd", journal_start), WAIT),
            journal("kestrumd", journal_start))
        modbus = Mbpoll(1502)
        present = []
        kd.wait_until(lambda: present.append([modbus.read(4, unit, 5, 1) for unit in (1, 2)]) or
                      present[-1] == [[1], [1]], WAIT)
        check("both boards answer Modbus as units 1 and 2, present (%s)" % present[-1],
              present[-1] == [[1], [1]])
        units_file = "/var/lib/kestrum/modbus-units"
        kept = [line.split() for line in open(units_file) if not line.startswith("#")] \
            if os.path.exists(units_file) else []
        check("the units are kept in %s (%s)" % (units_file, kept),
              sorted(kept) in (sorted([["1", "D1"], ["2", port_name]]),
                               sorted([["2", "D1"], ["1", port_name]])) and
              pwd.getpwuid(os.stat(units_file).st_uid).pw_name == "_kestrumd")
        done = in_container("systemctl", "reload", "kestrumd")
        check("systemctl reload kestrumd reads the file again", done.returncode == 0 and
              kd.wait_until(lambda: "SIGHUP: /etc/kestrum/kestrumd.conf read again" in
                            journal("kestrumd", journal_start), WAIT), done.stderr)

    step(the_configuration_changed)

    def start_daemon(name, arguments):
        logs[name] = os.path.join(work, "kestrumd-%s.log" % name)
        with open(logs[name], "wb") as log:
            process = subprocess.Popen(as_daemon_user(["/usr/bin/kestrumd"] + arguments),
                                       stderr=log)
        ended.append(lambda: process.poll() is None and (process.kill(), process.wait(timeout=WAIT)))
        return process

    def log_of(name):
        if name == "a":
            return journal("kestrumd", journal_start)
        with open(logs[name], errors="replace") as text:
            return text.read()

    def wait_log(name, part, count=1):
        if not kd.wait_until(lambda: log_of(name).count(part) >= count, WAIT):
            raise AssertionError("kestrumd %s's log has no %r:\n%s" % (name, part, log_of(name)))

    with open(os.path.join(work, "b.conf"), "w") as text:
        text.write("[daemon]\nrescan = 300\n")
    daemon_b = start_daemon("b", ["--config", os.path.join(work, "b.conf"), "--id", "guest-b",
                                  "--board", "D3", "--broker", "127.0.0.1:1883", "--no-http"])

    def two_daemons_and_three_boards_on_one_broker():
        for index, owner in ((0, "guest-a"), (1, "guest-a"), (2, "guest-b")):
            sub.wait(topic(index, "availability"), "online", timeout=WAIT)
            sub.wait(topic(index, "daemon"), owner, timeout=WAIT)
            ok("the subscriber sees board %s online, owned by %s" % (names[index], owner))
        for owner in ("guest-a", "guest-b"):
            sub.wait("kestrum/daemon/%s/availability" % owner, "online", timeout=WAIT)
        check("board D1's configuration is published", sub.last(topic(0, "j1/direction")) == "0xf0",
              sub.last(topic(0, "j1/direction")))

    step(two_daemons_and_three_boards_on_one_broker)

    def an_input_change_is_published():
        start = sub.count()
        boards.ctl("set", "0", "j1_level=0x70")   # line 5 goes high
        sub.wait(topic(0, "j1/input"), "0x7f", retained=False, timeout=WAIT, since=start)
        sub.wait(topic(0, "j1/5"), "ON", retained=False, timeout=WAIT, since=start)
        ok("an input change at the board is published (j1/input 0x7f, j1/5 ON)")

    step(an_input_change_is_published)

    # The page from the package's files, on the packaged default 127.0.0.1:8080, in Debian's
    # chromium headless (as root here: no sandbox). Chromium is slow to start under emulation.
    def the_page_in_chromium():
        import chromium
        from test_page import LINE, STATUS
        start = time.monotonic()
        url = "http://127.0.0.1:8080/"
        owner = run("dpkg-query", "-S", "/usr/share/kestrumd/panel.js").stdout.split(":")[0]
        with open("/usr/share/kestrumd/panel.js", "rb") as text:
            installed = text.read()
        with urllib.request.urlopen(url + "panel.js", timeout=WAIT) as answer:
            served = answer.read()
        check("the service serves the page's files as %s installed them in /usr/share/kestrumd" %
              owner, owner == "kestrumd" and served == installed)
        try:
            browser = chromium.Browser(log_dir=work, start_timeout=9 * WAIT)
        except Exception as error:
            logs = [os.path.join(work, name) for name in os.listdir(work) if name.startswith("chromedriver-")]
            said = "".join(open(name, errors="replace").read()[-3000:] for name in logs)
            raise RuntimeError("chromium did not start: %s\n%s" % (error, said))
        ended.append(browser.close)
        started_in = time.monotonic() - start
        browser.open(url, timeout=2 * WAIT)

        def shows(expression, what):
            return browser.wait(expression, 2 * WAIT, what)
        shows("[...document.querySelectorAll('.card')].map(c => c.dataset.board + ' ' + "
              "c.dataset.present).join() === %r" % ("D1 true,%s true" % port_name),
              "the service's boards D1 and %s present" % port_name)
        output, board_input = (int(sub.last(topic(0, "j1/" + what)), 0) for what in ("output", "input"))
        check("chromium started in %.0f s shows the gadget boards D1 and %s, D1's J1 as published "
              "(output 0x%02x, input 0x%02x)" % (started_in, port_name, output, board_input),
              browser.evaluate(STATUS % ("D1", "j1-values")) == "J1IO出力:0x%02x(%s) 入力:0x%02x(%s)" % (
                  output, format(output, "08b"), board_input, format(board_input, "08b")),
              browser.evaluate(STATUS % ("D1", "j1-values")))
        on = (LINE + ".dataset.on === '%s'")
        for turned, j1 in (("false", output & ~0x01), ("true", output | 0x01)):
            since = len(boards.port_commands(0))
            browser.click('[data-board="D1"] [data-line="j1/0"] .switch')
            reached = kd.wait_until(lambda: (j1, 0x0F) in boards.port_commands(0)[since:], 2 * WAIT)
            shows(on % ("D1", "j1/0", turned), "D1 j1/0 %s" % turned)
            check("a click on D1's j1/0 switch reaches its output report as J1 0x%02x" % j1, reached,
                  boards.port_commands(0)[since:][-3:])
        for level, lit in ((board_input & ~0x20 & 0xF0, "false"), (board_input & 0xF0, "true")):
            changed = time.monotonic()
            boards.ctl("set", "0", "j1_level=0x%02x" % level)
            shows(on % ("D1", "j1/5", lit), "D1 j1/5 %s" % lit)
            ok("an input change at board D1 (j1/5 %s) is on the page %.1f s after it" %
               (lit, time.monotonic() - changed))
        check("no script error, no refusal of the content policy, nothing asked of another host",
              browser.faults() == [], browser.faults())
        browser.close()
        ended.remove(browser.close)
        ok("the page's part took %.0f s" % (time.monotonic() - start))

    step(the_page_in_chromium)

    def sets_reach_the_board():
        for suffix, payload, levels in (("j1/1/set", "OFF", (0xFD, 0x0F)),
                                        ("j1/output/set", "0xA5", (0xA5, 0x0F)),
                                        ("j2/output/set", "0b0011", (0xA5, 0x03))):
            start = sub.count()
            kd.publish(broker, topic(0, suffix), payload)
            reached = kd.wait_until(lambda: levels in boards.port_commands(0)[-5:], WAIT)
            check("%s %s reaches board D1's output report as J1 0x%02x J2 0x%02x" %
                  (suffix, payload, levels[0], levels[1]), reached, boards.port_commands(0)[-3:])
            sub.wait(topic(0, "j1/output"), "0x%02x" % levels[0], timeout=WAIT)
        sub.wait(topic(0, "j2/output"), "0x03", timeout=WAIT, since=start)
        ok("each new state is published back")

    step(sets_reach_the_board)

    # A table of what a client may publish that is not understood: each changes nothing on the
    # board and is logged once.
    bad_payloads = (
        ("j1/1/set", "BLAH", "'BLAH' is not ON or OFF"),
        ("j1/1/set", "", "'' is not ON or OFF"),
        ("j1/5/set", "ON", "J1 line 5 is configured as an input"),
        ("j1/8/set", "ON", "j1/8/set: the board has no such line or port"),
        ("j3/0/set", "ON", "j3/0/set: the board has no such line or port"),
        ("j1/output/set", "0x100", "'0x100' is out of range (0 to 0xFF)"),
        ("j2/output/set", "16", "'16' is out of range (0 to 0x0F)"),
        ("j1/output/set", "12a", "'12a' is not a value"),
    )

    def bad_payloads_change_nothing():
        before = len(boards.port_commands(0))
        for suffix, payload, told in bad_payloads:
            kd.publish(broker, topic(0, suffix), payload)
            wait_log("a", told)
            ok("%s %r is logged: %s" % (suffix, payload, told))
        # A good set after them: everything before it on the board is the levels as they were.
        kd.publish(broker, topic(0, "j1/0/set"), "OFF")
        kd.wait_until(lambda: (0xA4, 0x03) in boards.port_commands(0)[before:], WAIT)
        commands = boards.port_commands(0)[before:]
        first = commands.index((0xA4, 0x03)) if (0xA4, 0x03) in commands else len(commands)
        check("no bad payload reached the board", set(commands[:first]) <= {(0xA5, 0x03)}, commands[:first])
        complaints = [line for line in log_of("a").splitlines() if "nothing changed" in line]
        check("each was logged once (%d lines)" % len(complaints), len(complaints) == len(bad_payloads),
              "\n".join(complaints))
        check("the daemon runs on", in_container("systemctl", "is-active", "kestrumd").stdout.strip() == "active")

    step(bad_payloads_change_nothing)

    def the_cli_is_refused_a_board_the_daemon_owns():
        refused = run(cli, "io", "--board", "D1")
        check("kestrum-cli io --board D1 beside the daemon: exit 1, in use",
              (refused.returncode, refused.stderr) ==
              (1, "kestrum-cli: board D1 is in use by another program\n"),
              (refused.returncode, refused.stderr))

    step(the_cli_is_refused_a_board_the_daemon_owns)

    def an_unplug_and_a_replug():
        start = sub.count()
        boards.ctl("unplug", "1")
        sub.wait(topic(1, "availability"), "offline", timeout=WAIT, since=start)
        ok("an unplug makes board %s unavailable" % names[1])
        boards.ctl("plug", "1")
        sub.wait(topic(1, "availability"), "online", timeout=WAIT, since=start)
        node = boards.nodes()[1]
        check("a replug brings it back under the same name, its new node %s the daemon's group's" % node,
              node_given(node))

    step(an_unplug_and_a_replug)

    def the_broker_stopped_and_started_again():
        nonlocal sub
        sub.stop()
        ended.remove(sub.stop)
        broker.stop()
        wait_log("a", "connection lost")
        polled = len(boards.port_commands(0))
        boards.ctl("set", "0", "j1_level=0x30")   # line 6 low, while the broker is away
        check("polling goes on without the broker",
              kd.wait_until(lambda: len(boards.port_commands(0)) > polled + 3, WAIT))
        broker.start()
        wait_log("a", "connected as kestrumd-guest-a", count=2)
        wait_log("b", "connected as kestrumd-guest-b", count=2)
        sub = kd.Subscriber(broker)
        ended.append(sub.stop)
        board_input = [word.split("=")[1] for word in boards.ctl("state", "0").split()
                       if word.startswith("j1_input=")][0]
        expected = {topic(0, "j1/input"): "0x%02x" % int(board_input, 0), topic(0, "availability"): "online",
                    topic(2, "availability"): "online", "kestrum/daemon/guest-a/availability": "online"}
        check("after the broker's restart the state is published again, what changed meanwhile too",
              kd.wait_until(lambda: all(kd.retained(broker, "kestrum/#").get(t) == p
                                        for t, p in expected.items()), WAIT),
              kd.retained(broker, "kestrum/#"))

    step(the_broker_stopped_and_started_again)

    def main_pid():
        return in_container("systemctl", "show", "-p", "MainPID", "--value", "kestrumd").stdout.strip()

    def the_upgrade():
        nonlocal package_seconds
        before = main_pid()
        start = time.monotonic()
        messages = sub.count()
        done = in_container("dpkg", "-i", deb("2", "libkestrum1"), deb("2", "kestrumd"))
        package_seconds += time.monotonic() - start
        check("dpkg -i upgrades them to the next revision", done.returncode == 0, done.stdout + done.stderr)
        sub.wait(topic(0, "availability"), "online", timeout=WAIT, since=messages)
        check("the postinst restarted the service (main process %s, then %s)" % (before, main_pid()),
              main_pid() not in (before, "0", ""))
        versions = run("dpkg-query", "-W", "-f", "${Version} ${db:Status-Abbrev}\n", "libkestrum1",
                       "kestrumd").stdout.split("\n")
        check("both are at the next revision", len({v for v in versions if v}) == 1 and
              versions[0].endswith("-2 ii "), versions)
        with open("/etc/kestrum/kestrumd.conf") as text:
            check("the upgrade kept the administrator's configuration", "id = guest-a" in text.read())
        check("and the unit enabled", os.path.islink(
            "/etc/systemd/system/multi-user.target.wants/kestrumd.service"))
        check("and the boards' nodes the daemon's group's", all(node_given(n) for n in boards.nodes().values()))

    step(the_upgrade)

    def a_killed_daemon_is_offline_by_its_last_will():
        start = sub.count()
        daemon_b.kill()
        daemon_b.wait(timeout=WAIT)
        sub.wait("kestrum/daemon/guest-b/availability", "offline", timeout=WAIT, since=start)
        ok("the broker's last will says guest-b is offline")
        check("the board's own topic was not touched",
              [m for m in sub.since(start) if "/board/D3/" in m[1]] == [])

    step(a_killed_daemon_is_offline_by_its_last_will)

    def systemd_restarts_a_killed_service():
        start = sub.count()
        before = main_pid()
        in_container("systemctl", "kill", "-s", "KILL", "kestrumd")
        sub.wait("kestrum/daemon/guest-a/availability", "offline", timeout=WAIT, since=start)
        sub.wait("kestrum/daemon/guest-a/availability", "online", timeout=WAIT, since=start)
        check("the service killed: its last will, then systemd starts it again (%s, then %s)" %
              (before, main_pid()), main_pid() not in (before, "0", ""))
        # The new process takes its boards again (each once its rescan finds it free).
        for index in (0, 1):
            sub.wait(topic(index, "availability"), "online", timeout=WAIT, since=start)
        ok("the restarted service owns its two boards again")

    step(systemd_restarts_a_killed_service)

    def the_service_stopped():
        start = sub.count()
        done = in_container("systemctl", "stop", "kestrumd")
        check("systemctl stop kestrumd: SIGTERM ends it with 0", done.returncode == 0 and
              in_container("systemctl", "show", "-p", "ExecMainStatus", "--value", "kestrumd").stdout.strip() == "0",
              done.stderr)
        for index in (0, 1):
            sub.wait(topic(index, "availability"), "offline", timeout=WAIT, since=start)
        sub.wait("kestrum/daemon/guest-a/availability", "offline", timeout=WAIT, since=start)
        ok("its boards and itself are published offline")
        check("the board is free again", run(cli, "io", "--board", "D1").returncode == 0)

    step(the_service_stopped)

    def the_purge():
        nonlocal package_seconds
        owned = [line.split()[5][1:] for package in ("libkestrum1", "kestrumd")
                 for line in run("dpkg-deb", "-c", deb("2", package)).stdout.splitlines()
                 if not line.startswith("d")]
        start = time.monotonic()
        done = in_container("dpkg", "-P", "kestrumd", "libkestrum1")
        run("udevadm", "settle", "--timeout=30")
        package_seconds += time.monotonic() - start
        check("dpkg -P removes and purges them", done.returncode == 0, done.stdout + done.stderr)
        left = [path for path in owned if os.path.lexists(path)]
        left += [path for path in ("/etc/kestrum", "/var/lib/kestrum", "/usr/share/doc/kestrumd",
                                   "/etc/systemd/system/multi-user.target.wants/kestrumd.service",
                                   "/var/lib/dpkg/info/kestrumd.list") if os.path.lexists(path)]
        check("nothing of them is left (files, the conffile, the state, the enablement, dpkg's files)", left == [], left)
        check("systemd knows no kestrumd.service", "kestrumd.service" not in
              in_container("systemctl", "list-unit-files", "--no-pager", "kestrumd.service").stdout)
        groups = {n: grp.getgrgid(os.stat(n).st_gid).gr_name for n in boards.nodes().values()}
        check("the boards' nodes are root's again (%s)" % groups, set(groups.values()) == {"root"})
        check("the system user stays, as Debian keeps them", pwd.getpwnam("_kestrumd").pw_uid < 1000)

    step(the_purge)

    kd.end_all(ended)
    print("the package part took %.0f s; the whole daemon part %.0f s" %
          (package_seconds, time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
