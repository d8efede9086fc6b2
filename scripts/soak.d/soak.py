#!/usr/bin/env python3
"""The soak: the real controller for MINUTES against three simulated live rooms (KO, pinball and
claw games, 2,000 events/s together, one recurring set of 50,000 viewers), the pinball machine
simulator answering every launch, the rig's relay port on a pseudo-terminal (the virtual rig's
when it is built, else one held here), a UDP peer counting the KO keys' datagrams, and 50 overlay
browsers. Every 10 s it samples the controller into soak.csv; at the end it draws soak.svg and
prints minute 5 against the last minute.

Usage: soak.py MINUTES BUILD_DIR OUT_DIR   (started by scripts/soak, inside a network namespace
of its own when it can have one, since the controller binds the fixed ports 7777 and 10888)."""
import csv, os, pty, re, shutil, signal, socket, subprocess, sys, threading, time, tty, urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import soak_report  # noqa: E402

VIEWERS = 50000
RATES = {"ko": 1000, "pinball": 500, "claw": 500}  # events/s of each room: 2,000 in all
SAMPLE_SECONDS = 10
OVERLAYS = int(os.environ.get("SOAK_OVERLAYS", "50"))
children = []


def say(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


def user(n):
    return '"User":{"Id":"v%d","NickName":"观众%d","Avatar":"https://img.example/%d.png"}' % (n, n, n % 97)


def ev(kind, n, body=""):
    sep = "," if body else ""
    return '{"Platform":"Douyin","Type":%d,"Data":{%s%s%s}}' % (kind, body, sep, user(n))


def gift(name, n):
    return ev(6, n, '"GiftName":"%s","GiftCount":1,"RepeatEnd":0' % name)


def comment(text, n):
    return ev(3, n, '"Content":"%s"' % text)


def ko_event(k):
    n = k % VIEWERS  # every viewer once per 50 s loop
    return gift("g%d" % ((k // 2) % 100), n) if k % 2 == 0 else ev(4, n, '"LikeCount":1')


# The games' overlay messages share one broadcast that pauses 200 ms per open overlay after each
# message: 50 overlays carry one message every 10 s, and producers wait once 100 are queued. The
# default mix therefore has one pinball round (a rose joins, the lever, the machine's result:
# about six messages) and one claw turn (a join by comment, a steering comment, the grab: about
# four) per 200 s loop, within what 50 overlays carry; every other event is one the games answer
# without an overlay message. SOAK_MIX=busy registers the rooms' gifts and likes as they come
# (tens per second), far beyond it.
BUSY = os.environ.get("SOAK_MIX") == "busy"


def pinball_event(k):
    n = (k * 3 + 1) % VIEWERS  # 3 is prime to 50,000: every viewer twice per loop
    if k == 1000 or (BUSY and k % 100 < 2):
        return gift("玫瑰", n)  # joins the round
    if k % 100000 == 26000 or (BUSY and k % 15000 == 7500):
        return gift("火箭", n)  # the lever; the machine answers each launch
    slot = k % 100
    if slot < 12:
        return gift("小心心", n)
    if slot < 22:
        return comment("签到", n)
    if slot < 25:
        return comment("用卡", n)
    if slot < 60:
        return comment("主播好棒%d" % (k % 7), n)
    return ev(4, n, '"LikeCount":1')


CLAW_PLAYER = 12345


def claw_event(k):
    n = (k * 7 + 2) % VIEWERS
    if k == 2000:
        return comment("上机", CLAW_PLAYER)  # joins; the turn starts 2 s later
    if k == 4500:
        return comment("2468", CLAW_PLAYER)  # steers: relay frames on port 0, then the grab
    slot = k % 10
    if slot < 6:
        return ev(4, n, '"LikeCount":1')  # joins only in the busy mix
    if slot < 8:
        return comment("来了来了", n)
    if slot < 9:
        return comment("2468", n)  # not the player at the head: ignored
    return gift("小心心", n)


LOOP_EVENTS = {"ko": VIEWERS, "pinball": 2 * VIEWERS, "claw": 2 * VIEWERS}


def write_script(path, rate, make, count):
    gap = "%.3f" % (1000.0 / rate)
    with open(path, "w") as f:
        for k in range(count):
            f.write(gap + " " + make(k) + "\n")


def config(rooms, pinball_port, relay_port, udp_port):
    busy_likes = ',{"Type":"4","ExcKey":{"Score":50,"ExcKeyMaxCount":1}}' if BUSY else ""
    regs = ",".join('{"Type":"6","Key":"g%d","ExcKey":{"ExcKey":"k%d","Score":1}}' % (i, i) for i in range(100))
    links = ",".join('{"Key":"k%d","DownDatas":[{"MsgType":1,"Data":"t%d"}]}' % (i, i) for i in range(100))
    return ('{"WebSoketType":1,"DeviceType":1,"SpeakSetting":{"WelcomeSpeakSetting":{"Level":-1}},'
            '"SerialSettings":[{"SerialDesc":"claw","SerialPortNumber":"%s","BaudRate":9600,"DataBit":8}],'
            '"PinBallSetting":{"ManufacturerType":0,"PinBallPort":"%s","LiDuType":1,"LiDu":100},'
            '"UDPClients":[{"Host":"127.0.0.1","Port":"%d","ClientType":2,"ClientsDesc":"soak","KeyBoardLinkages":[%s]}],'
            '"WebSoketLiveDatas":['
            '{"Path":"%s","Platform":"Douyin","MsgType":7,"DataSource":0,"KOGame":{"RegistrationMsgs":[%s]}},'
            '{"Path":"%s","Platform":"Douyin","MsgType":4,"DataSource":0,"PinBallGame":{'
            '"RegistrationMsgs":[{"Type":"6","Key":"玫瑰","ExcKey":{"Score":10}}],'
            '"ControlMsgs":[{"Type":"6","Key":"火箭","UseType":6},{"Type":"3","Key":"签到","UseType":2},'
            '{"Type":"3","Key":"用卡","UseType":1}]}},'
            '{"Path":"%s","Platform":"Douyin","MsgType":5,"DataSource":0,"WaWaJiGame":{'
            '"RegistrationMsgs":[{"Type":"3","Key":"上机","ExcKey":{"Score":50,"ExcKeyMaxCount":1}}%s],'
            '"ControlMsgs":[{"Type":"3","UseType":1}]}}]}'
            % (relay_port, pinball_port, udp_port, links, rooms["ko"], regs, rooms["pinball"], rooms["claw"], busy_likes))


def start(args, cwd, stdout_name, env=None, stdin=None):
    out = open(os.path.join(cwd, stdout_name), "ab")  # append: the sampler may cut the file short
    p = subprocess.Popen(args, cwd=cwd, stdout=out, stderr=subprocess.STDOUT if stdout_name != "main.out" else
                         open(os.path.join(cwd, "main.err"), "ab"), env=env, stdin=stdin or subprocess.DEVNULL)
    children.append(p)
    return p


def wait_for(path, text, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                m = re.search(text, f.read())
                if m:
                    return m
        time.sleep(0.1)
    return None


def start_rooms(build, work):
    urls = {}
    for name, make in (("ko", ko_event), ("pinball", pinball_event), ("claw", claw_event)):
        d = os.path.join(work, "room_" + name)
        os.makedirs(d)
        write_script(os.path.join(d, "script.txt"), RATES[name], make, LOOP_EVENTS[name])
        start([os.path.join(build, "tools", "live_room"), "--script", "script.txt", "--port", "0", "--loop"], d, "room.out")
        m = wait_for(os.path.join(d, "room.out"), r"live room on \S*?127\.0\.0\.1:(\d+)")
        if not m:
            sys.exit("the %s live room did not start (see %s)" % (name, d))
        urls[name] = "ws://127.0.0.1:%s/" % m.group(1)
    return urls


class PtySink:
    """The claw's relay board when the virtual rig is not built: a pseudo-terminal whose frames
    are read and counted, reached through a link so the configuration names a stable path."""
    def __init__(self, link):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.bytes = 0
        os.symlink(os.ttyname(slave), link)
        self.slave = slave  # kept open so the device stays while the controller reopens it
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        while True:
            try:
                self.bytes += len(os.read(self.master, 4096))
            except OSError:
                time.sleep(0.2)


def relay_port(build, work):
    """The relay port 0: the virtual rig's pseudo-terminal when the rig is built, else our own."""
    rig = os.path.join(build, "tools", "virtual_rig")
    if os.access(rig, os.X_OK):
        d = os.path.join(work, "rig")
        os.makedirs(d)
        with open(os.path.join(d, "relays.json"), "w") as f:
            f.write('{"SerialSettings":[{"SerialDesc":"claw","SerialPortNumber":"COM1","BaudRate":9600,"DataBit":8}]}')
        start([rig, "--config", os.path.join(d, "relays.json"), "--dir", os.path.join(d, "run"),
               "--log", os.path.join(d, "frames.log"), "--http", "0",
               # the rig's own overlay view would be a 51st overlay, slowing every broadcast
               "--overlay", "ws://127.0.0.1:9/"], d, "rig.out")
        m = wait_for(os.path.join(d, "rig.out"), r"rig ready: (\S+)", 30)
        if m:
            import json
            with open(m.group(1)) as f:
                port = json.load(f)["SerialSettings"][0]["SerialPortNumber"]
            say("relay port: the virtual rig's " + port)
            return port, lambda: os.path.getsize(os.path.join(d, "frames.log")) if os.path.exists(os.path.join(d, "frames.log")) else 0
        say("the virtual rig did not come up (see %s); holding the relay port here" % d)
    sink = PtySink(os.path.join(work, "relays"))
    say("relay port: a pseudo-terminal held by the soak, " + os.path.join(work, "relays"))
    return os.path.join(work, "relays"), lambda: sink.bytes


def start_machine(build, work):
    d = os.path.join(work, "machine")
    os.makedirs(d)
    # Its console stays open (a pipe nobody writes) so it runs until it is stopped.
    r, w = os.pipe()
    start([os.path.join(build, "tools", "pinball_machine"), "--protocol", "0", "--link", os.path.join(d, "pinball"),
           "--auto", "alternate", "--result-delay", "3000"], d, "machine.out", stdin=r)
    if not wait_for(os.path.join(d, "machine.out"), "pinball machine on "):
        sys.exit("the pinball machine did not start (see %s)" % d)
    return os.path.join(d, "pinball"), w


class UdpPeer:
    """The KO keys' peer: counts the datagrams of executed keys."""
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.count = 0
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        while True:
            self.sock.recv(256)
            self.count += 1


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def proc_sample(pid):
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.split()[0] if v.split() else ""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return {"rss_kib": int(status["VmRSS"]), "rss_anon_kib": int(status["RssAnon"]), "rss_file_kib": int(status["RssFile"]),
            "threads": int(status["Threads"]), "fds": len(os.listdir("/proc/%d/fd" % pid))}, cpu


def diagnostics():
    """Queue depths, the pool's backlog and the live sources' counts from the diagnostics page."""
    began = time.time()
    try:
        page = urllib.request.urlopen("http://127.0.0.1:10888/debug/pprof/", timeout=8).read().decode("utf-8", "replace")
    except OSError:
        return {"diag_ms": "no answer"}
    out = {"diag_ms": round(1000 * (time.time() - began))}
    queues = page.split("<h2>queues</h2>", 1)[-1].split("</table>", 1)[0]
    for name, depth, cap in re.findall(r"<tr><td>([^<]*)</td><td>(\d+)</td><td>(\d+)</td></tr>", queues):
        out["q:" + name] = int(depth)
        out["cap:" + name] = int(cap)
    for name, value in re.findall(r"<tr><th>([^<]*)</th><td>(\d+)", page):
        if name in ("running tasks", "tasks waiting for a thread", "pool threads", "tasks refused"):
            out["pool:" + name] = int(value)
    sources = page.split("<h2>live sources</h2>", 1)[-1].split("</table>", 1)[0]
    for row in re.findall(r"<tr>((?:<td>[^<]*</td>){8})</tr>", sources):
        cells = re.findall(r"<td>([^<]*)</td>", row)
        out["src%s:received" % cells[0]] = int(cells[3])
        out["src%s:backlog" % cells[0]] = int(cells[7])
    return out


def cut_if_big(path, limit=256 << 20):
    # The controller's console copy runs to gigabytes in an hour; the file is opened for appending,
    # so cutting it keeps the newest lines coming.
    if os.path.exists(path) and os.path.getsize(path) > limit:
        os.truncate(path, 0)


def sample_loop(main, minutes, work, out_dir, udp, relay_bytes, overlays_file):
    rows, last_cpu, last_t = [], None, None
    began = time.time()
    end = began + minutes * 60
    next_at = began + SAMPLE_SECONDS
    while time.time() < end:
        time.sleep(max(0, next_at - time.time()))
        next_at += SAMPLE_SECONDS
        if main.poll() is not None:
            say("the controller ended with status %s: see %s/main.err" % (main.returncode, work))
            break
        now = time.time()
        stats, cpu = proc_sample(main.pid)
        row = {"t_s": round(now - began, 1)}
        row["cpu_pct"] = round(100 * (cpu - last_cpu) / (now - last_t), 1) if last_cpu is not None else ""
        last_cpu, last_t = cpu, now
        row.update(stats)
        row["db_kib"] = os.path.getsize(os.path.join(work, "leaderboard.db")) // 1024 if os.path.exists(os.path.join(work, "leaderboard.db")) else 0
        row["udp_datagrams"] = udp.count
        row["relay_port_bytes"] = relay_bytes()
        try:
            with open(overlays_file) as f:
                o = f.read().split()
            row["overlays_open"], row["overlay_msgs"] = int(o[0]), int(o[1])
        except (OSError, IndexError, ValueError):
            row["overlays_open"], row["overlay_msgs"] = "", ""
        row.update(diagnostics())
        rows.append(row)
        soak_report.write_csv(rows, os.path.join(out_dir, "soak.csv"))
        cut_if_big(os.path.join(work, "main.out"))
        say("t=%4.0fs cpu %s%% rss %d KiB (anon %d, file %d) threads %d fds %d received %s" % (
            row["t_s"], row["cpu_pct"], row["rss_kib"], row["rss_anon_kib"], row["rss_file_kib"], row["threads"],
            row["fds"], "/".join(str(row.get("src%d:received" % i, "-")) for i in range(3))))
    return rows


def main():
    minutes, build, out_dir = float(sys.argv[1]), os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    for port in (7777, 10888):
        if port_open(port):
            sys.exit("port %d is taken: the soak needs the controller's fixed ports 7777 and 10888" % port)
    work = os.path.join(out_dir, "run")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    say("writing the rooms' scripts (%d viewers) and starting the simulators in %s" % (VIEWERS, work))
    rooms = start_rooms(build, work)
    pinball, machine_console = start_machine(build, work)
    relay, relay_bytes = relay_port(build, work)
    udp = UdpPeer()
    with open(os.path.join(work, "liveData.json"), "w") as f:
        f.write(config(rooms, pinball, relay, udp.port))
    env = dict(os.environ, PATH=os.path.join(HERE, "speech") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    main_proc = start([os.path.join(build, "main")], work, "main.out", env=env)
    deadline = time.time() + 30
    while not port_open(7777) and time.time() < deadline and main_proc.poll() is None:
        time.sleep(0.2)
    if not port_open(7777):
        sys.exit("the controller did not open its overlay port (see %s/main.err)" % work)
    overlays_file = os.path.join(work, "overlays.txt")
    start([sys.executable, os.path.join(HERE, "overlays.py"), str(OVERLAYS), overlays_file], work, "overlays.out")
    say("controller pid %d up; %d overlays, rooms at %s events/s; sampling every %d s for %g minutes" % (
        main_proc.pid, OVERLAYS, "+".join(str(r) for r in RATES.values()), SAMPLE_SECONDS, minutes))
    try:
        rows = sample_loop(main_proc, minutes, work, out_dir, udp, relay_bytes, overlays_file)
    finally:
        for p in reversed(children):
            if p.poll() is None:
                p.send_signal(signal.SIGKILL if p is main_proc else signal.SIGTERM)
        for p in children:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        os.close(machine_console)
    soak_report.write_svg(rows, os.path.join(out_dir, "soak.svg"), minutes)
    print(soak_report.summary(rows), flush=True)
    say("wrote %s and %s" % (os.path.join(out_dir, "soak.csv"), os.path.join(out_dir, "soak.svg")))


if __name__ == "__main__":
    main()
