"""The client as a user and a browser meet it: the page on every path, the
submissions, the failure texts of the server link, and the lifetime."""
import contextlib
import errno
import os
import pwd
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from harness import (ANOTHER_USER, BANNER, CLIENT_COMMAND, CLIENT_MUTEX, HOST, LINUX_PLATFORM, PORT, SERVER_MUTEX, START_TIMEOUT,
                     Client, ConsoleThatTakesNothingCases, Process, StandIn, another_user_can_take,
                     become_another_user, become_nobody, cross_site_cases, empty_page, exchange, fields, get,
                     holding_mutex, in_network_of_its_own, mutex_exists, NOBODY, page_with, planted_connection,
                     planted_listener, port_open, PORT_LEAVER, SIMULTANEOUS_OPENER, post, post_as,
                     probe_pipe, python_server, request, running, submit, waits_out_a_bound)

# The page may not be framed: a foreign page could show it invisibly and
# have the user's own clicks submit. It clears what another program that
# served the port earlier left in the browser.
PAGE_HEADERS = {"content-type": "text/html", "x-frame-options": "DENY",
                "content-security-policy": "frame-ancestors 'none'",
                "clear-site-data": '"storage"'}
PAGE_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n"
             b"Content-Security-Policy: frame-ancestors 'none'\r\nClear-Site-Data: \"storage\"\r\n\r\n")


class PageTest(unittest.TestCase):
    """Every path gets the same page; only a POST talks to the server."""

    @classmethod
    def setUpClass(cls):
        cls.stand_in = StandIn()
        cls.client = Client()

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()
        cls.stand_in.kill()

    def logged_requests(self):
        """How many requests the stand-in has logged, once every earlier one
        is in: a page can come back before its request's line is read."""
        marker = f"sync {len(self.stand_in.requests())}"
        submit(marker)
        self.stand_in.wait_for(f'"{marker}"')
        return len(self.stand_in.requests())

    def test_every_path_gives_the_page_without_an_exchange(self):
        before = self.logged_requests()
        paths = ["/", "/favicon.ico", "/deep/path/to/x.html?q=1&user_input=zz", "/%7Eu/..%2f/x", "/index.php"]
        for method in ("GET", "PUT", "DELETE", "PATCH"):
            for path in paths:
                with self.subTest(method=method, path=path):
                    response = exchange(f"{method} {path} HTTP/1.1\r\nHost: localhost:{PORT}\r\n"
                                        f"Content-Length: 12\r\n\r\nuser_input=x".encode())
                    self.assertEqual(response, PAGE_HEAD + empty_page())
        # A method is a submission only when it is POST to the letter; the
        # library itself turns the other spellings away.
        for method in ("post", "Post"):
            with self.subTest(method=method):
                exchange(f"{method} / HTTP/1.1\r\nHost: localhost:{PORT}\r\n"
                         f"Content-Length: 12\r\n\r\nuser_input=x".encode())
        self.assertEqual(len(self.stand_in.requests()), before)

    def test_http_1_0_and_requests_without_headers_get_the_page(self):
        self.assertEqual(exchange(b"GET / HTTP/1.0\r\n\r\n"), PAGE_HEAD + empty_page())

    def test_form_field_is_taken_as_the_library_decodes_it(self):
        filler = "p=" + "x" * 909 + "&user_input="  # the value starts at byte 923 of the body
        cases = [
            # (body, request text that reaches the server)
            ("user_input=a+b%21", b"a b!"),
            ("USER_INPUT=x", b"x"),
            ("User_Input=mixed", b"mixed"),
            ("x=1&user_input=abc&user_input=def", b"abc"),
            ("", b""),
            ("other=1", b""),
            ("xuser_input=1", b""),
            ("user_input", b""),
            ("user_input=", b""),
            ("user_input=%41%zz%4", b"A%zz%4"),
            ("user_input=%c3%a9%FF", b"\xc3\xa9\xff"),
            ("user_input=" + "b" * 300, b"b" * 255),
            ("user_input=" + "%41" * 300, b"A" * 255),
            ("p=" + "x" * 1020 + "&user_input=late", b""),
            (filler + "c" * 200, b"c" * 100),
            ('--XyZ\r\nContent-Disposition: form-data; name="user_input"\r\n\r\nhello\r\n--XyZ--\r\n', b""),
        ]
        before = self.logged_requests()
        for body, sent in cases:
            with self.subTest(body=body[:60]):
                status, headers, page = post(body)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(headers, PAGE_HEADERS)
                self.assertEqual(fields(page), (sent, b"echo: " + sent))
                self.assertEqual(len(self.stand_in.wait_requests(before + 1)), before + 1, "one exchange per POST")
                before += 1

    def test_texts_are_shown_literally_and_leave_the_markup_alone(self):
        text = "<b>\"x'&amp;</b> <script>alert(1)</script>"
        status, _, page = post("user_input=" + text.replace("&", "%26"))
        escaped = b"&lt;b&gt;&quot;x&#39;&amp;amp;&lt;/b&gt; &lt;script&gt;alert(1)&lt;/script&gt;"
        self.assertEqual(page, page_with(escaped, b"echo: " + escaped))
        self.assertEqual(fields(page), (text.encode(), b"echo: " + text.encode()))

    def test_one_connection_serves_every_submission(self):
        before = self.stand_in.connections()
        for n in range(5):
            self.assertEqual(submit(f"again {n}"), (f"again {n}".encode(), f"echo: again {n}".encode()))
        self.assertLessEqual(self.stand_in.connections(), max(before, 1))

    def test_concurrent_submissions_each_get_their_own_reply(self):
        results = {}

        def one(n):
            results[n] = submit(f"text number {n}")

        threads = [threading.Thread(target=one, args=(n,)) for n in range(40)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual(len(results), 40)
        for n, (sent, reply) in results.items():
            self.assertEqual((sent, reply), (f"text number {n}".encode(), f"echo: text number {n}".encode()))


class CrossSiteTest(unittest.TestCase):
    """Other sites' pages and rebound DNS names cannot submit."""

    def test_host_origin_and_fetch_metadata_decide_whether_a_post_is_served(self):
        with running(StandIn()) as (stand_in,), running(Client()) as (client,):
            for line, served, headers in cross_site_cases():
                with self.subTest(case=line):
                    before = len(stand_in.requests())
                    status, response_headers, body = post("user_input=hi", headers)
                    if served:
                        self.assertEqual(status, "HTTP/1.1 200 OK")
                        self.assertEqual(fields(body), (b"hi", b"echo: hi"))
                        self.assertEqual(len(stand_in.wait_requests(before + 1)), before + 1)
                    else:
                        self.assertEqual(status, "HTTP/1.1 403 Forbidden")
                        self.assertEqual(response_headers.get("content-type"), "text/plain")
                        self.assertEqual(body.count(b"\n"), 1)
                        self.assertEqual(len(stand_in.requests()), before)
            # Only submissions are guarded; the page itself comes to anyone.
            status, headers, page = request("GET", headers={"Host": "evil.example", "Origin": "http://evil.example",
                                                            "Sec-Fetch-Site": "cross-site"})
            self.assertEqual((status, headers, page), ("HTTP/1.1 200 OK", PAGE_HEADERS, empty_page()))
            self.assertEqual(client.stop(), 0)

    def test_listens_on_the_loopback_address_only(self):
        with running(StandIn()), running(Client()) as (client,):
            self.assertTrue(port_open("127.0.0.1"))
            self.assertFalse(port_open("127.0.0.2"))
            self.assertEqual(client.stop(), 0)


# How the client under test takes [::1]: "held" by a socket that never
# listens (Debian's CivetWeb has no IPv6), or "served" like 127.0.0.1 (the
# Windows build). tests/windows/run sets it.
IPV6_LOOPBACK = os.environ.get("KZR2_IPV6_LOOPBACK", "held")


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def ipv6_socket(*options):
    """An IPv6-only TCP socket with the given SOL_SOCKET options on."""
    sock = socket.socket(socket.AF_INET6)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    for option in options:
        sock.setsockopt(socket.SOL_SOCKET, option, 1)
    return sock


@unittest.skipUnless(have_ipv6_loopback(), "this machine has no IPv6 loopback")
class Ipv6LoopbackTest(unittest.TestCase):
    """Browsers try [::1]:49374 before 127.0.0.1: nobody but the client may
    answer there while it runs."""

    def test_the_address_is_the_clients_while_it_runs(self):
        with running(StandIn()), running(Client()) as (client,):
            if IPV6_LOOPBACK == "served":
                self.assertEqual(exchange(b"GET / HTTP/1.0\r\n\r\n", address="::1"), PAGE_HEAD + empty_page())
            else:
                # Refused, not left to time out, so that the browser falls
                # back to 127.0.0.1 at once.
                with socket.socket(socket.AF_INET6) as probe:
                    probe.settimeout(10)
                    self.assertEqual(probe.connect_ex(("::1", PORT)), errno.ECONNREFUSED)
            reuse = (socket.SO_REUSEADDR, socket.SO_REUSEPORT)
            for options in [(), reuse[:1], reuse]:
                for address in ("::1", "::"):
                    with self.subTest(address=address, options=options), ipv6_socket(*options) as squatter:
                        with self.assertRaises(OSError) as refused:
                            squatter.bind((address, PORT))
                        self.assertEqual(refused.exception.errno, errno.EADDRINUSE)
            self.assertEqual(client.stop(), 0)
        with ipv6_socket(socket.SO_REUSEADDR) as after:
            after.bind(("::1", PORT))  # let go at the end

    def test_taken_at_start_is_reported_and_ends_with_1(self):
        for listening in (True, False):
            with self.subTest(listening=listening), ipv6_socket(socket.SO_REUSEADDR) as squatter, \
                    running(StandIn()):
                squatter.bind(("::1", PORT))
                if listening:
                    squatter.listen()
                elif IPV6_LOOPBACK == "served":
                    # Where two sockets may share an address while neither
                    # listens (Linux, and wine on it), the client serves
                    # there, and the other can never listen after it.
                    with running(Client()) as (client,):
                        self.assertEqual(exchange(b"GET / HTTP/1.0\r\n\r\n", address="::1"),
                                         PAGE_HEAD + empty_page())
                        with self.assertRaises(OSError):
                            squatter.listen()
                        self.assertEqual(client.stop(), 0)
                    continue
                done = subprocess.run(CLIENT_COMMAND, stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=START_TIMEOUT + 30)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, b"")
                errors = done.stderr.decode().splitlines()
                self.assertEqual(len(errors), 1, errors)
                self.assertIn("[::1]:49374", errors[0])
                self.assertFalse(port_open())
                self.assertFalse(mutex_exists(CLIENT_MUTEX))


def closed_on_the_ports_side(family, address, reuse):
    """Leaves a TIME_WAIT at address:PORT, as a server there that closed a
    connection first would, one that allowed reuse of its address or not."""
    with socket.socket(family) as server, socket.socket(family) as browser:
        if reuse:
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((address, PORT))
        server.listen()
        browser.connect((address, PORT))
        accepted, _ = server.accept()
        accepted.close()
        time.sleep(0.05)


@contextlib.contextmanager
def closing_connection(family, address):
    """A connection that had address:PORT as its local end and was closed
    there, allowing no reuse, while its peer stays open: no process holds it
    any more, and its close is under way until the peer ends it. Ends it at
    the end, or when the yielded function is called, without a TIME_WAIT."""
    with socket.socket(family) as listener, socket.socket(family) as outgoing:
        listener.bind((address, 0))
        listener.listen()
        outgoing.bind((address, PORT))
        outgoing.connect(listener.getsockname()[:2])
        peer, _ = listener.accept()
        outgoing.close()
        time.sleep(0.05)

        def end():
            if peer.fileno() >= 0:
                peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                peer.close()
        try:
            yield end
        finally:
            end()


def longest_time_wait_s():
    """How long a TIME_WAIT made just before the start can last on Linux:
    60 s, armed on the timer wheel, where a level holds 64 buckets, each
    level's 8 times as coarse as the one below, and a timer fires at the end
    of its bucket, up to one bucket late, and then at a tick. The coarsest
    bucket over the kernels' HZ counts."""
    def lateness(hz):
        delay = 60 * hz  # in jiffies
        level = 0
        while delay >= 63 * 8 ** level:  # where the next level starts
            level += 1
        return (8 ** level + 1) / hz
    return 60 + max(lateness(hz) for hz in (100, 250, 300, 1000))


def start_refused(test, address, another_listens=False, connection=None):
    """Runs a client that must not start: one line naming address (and the
    other end of the connection that another program holds there), exit 1."""
    done = subprocess.run(CLIENT_COMMAND, stdin=subprocess.DEVNULL, capture_output=True, timeout=START_TIMEOUT)
    test.assertEqual(done.returncode, 1)
    test.assertEqual(done.stdout, b"")
    errors = done.stderr.decode().splitlines()
    test.assertEqual(len(errors), 1, errors)
    test.assertIn(address, errors[0])
    if connection is not None:
        test.assertEqual(errors[0], f"kzr2-client: cannot serve on {address} (another program holds a connection "
                                    f"there, with {connection})")
    if not another_listens:
        test.assertFalse(port_open())
    test.assertFalse(mutex_exists(CLIENT_MUTEX))


@unittest.skipUnless(LINUX_PLATFORM and os.geteuid() == 0 and have_ipv6_loopback(),
                     "Linux's connection tables, another user (root) and an IPv6 loopback")
class LingeringConnectionTest(unittest.TestCase):
    """A connection that no process holds any more ends by itself, and while
    it lasts nobody can bind its address: the start waits for it. A socket
    that a process holds is that program's, whatever it is."""

    @in_network_of_its_own
    def test_a_time_wait_that_allows_reuse_does_not_stop_the_start(self):
        for family, address in ((socket.AF_INET6, "::1"), (socket.AF_INET, HOST)):
            closed_on_the_ports_side(family, address, reuse=True)
        with running(StandIn()), running(Client()) as (client,):
            with socket.socket(socket.AF_INET6) as probe:
                probe.settimeout(10)
                self.assertEqual(probe.connect_ex(("::1", PORT)), errno.ECONNREFUSED)
            self.assertEqual(another_user_can_take("127.0.0.1", "0.0.0.0", "::1", "::"), [])
            self.assertEqual(submit("after"), (b"after", b"echo: after"))
            self.assertEqual(client.stop(), 0)
            self.assertEqual(client.lines["stderr"], [])

    @in_network_of_its_own
    def test_the_start_waits_for_a_closed_connection_to_end_and_serves_at_once_after(self):
        # 127.0.0.1 first: the pages served leave TIME_WAITs there.
        for family, address in ((socket.AF_INET, HOST), (socket.AF_INET6, "::1")):
            with self.subTest(address=address), closing_connection(family, address) as end, \
                    running(StandIn()), running(Client(wait=False)) as (client,):
                shown = "[::1]:49374" if family == socket.AF_INET6 else "127.0.0.1:49374"
                line = client.wait_for(f"waiting for {shown}", stream="stderr", timeout=START_TIMEOUT)
                said = re.fullmatch(f"kzr2-client: waiting for {re.escape(shown)}, which a connection of this "
                                    r"machine still uses \(at most (\d+) s\)", line)
                self.assertIsNotNone(said, line)
                self.assertGreaterEqual(int(said.group(1)), longest_time_wait_s(), line)
                time.sleep(0.3)
                self.assertFalse(port_open())
                self.assertEqual(client.lines["stdout"], [])
                end()
                started = time.monotonic()
                client.wait_for(BANNER[-1], timeout=START_TIMEOUT)
                waited = time.monotonic() - started
                self.assertLess(waited, 5, "the wait went on after the connection had ended")
                self.assertEqual(another_user_can_take("127.0.0.1", "0.0.0.0", "::1", "::"), [])
                self.assertEqual(submit("after"), (b"after", b"echo: after"))
                self.assertEqual(client.stop(), 0)
                self.assertEqual(len(client.lines["stderr"]), 1, client.lines["stderr"])

    @in_network_of_its_own
    def test_a_live_connection_of_another_user_is_a_program(self):
        # The connection's owner may listen beside it (with SO_REUSEPORT) or
        # the moment it ends, or get the page's traffic over it: the client
        # must not serve in the meantime, even where CivetWeb's bind of
        # 127.0.0.1 with SO_REUSEADDR passes beside one that allows that.
        for address in ("::1", HOST):
            for options in ("none", "reuse", "reuseport"):
                with self.subTest(address=address, options=options), running(StandIn()), \
                        running(planted_connection(address, options)):
                    start_refused(self, "[::1]:49374" if address == "::1" else "127.0.0.1:49374")

    @in_network_of_its_own
    def test_a_listener_of_another_user_that_takes_the_address_is_a_program_beside_any_connection(self):
        # However its address is written, a listener that gets the page's
        # traffic fails the start at once, whatever else stands there: a
        # connection queued at it (the browser's, say), or a TIME_WAIT of
        # one that it closed. Waiting would leave the browser's connections
        # to it meanwhile.
        rows = [("0.0.0.0", False, "127.0.0.1:49374"), ("127.0.0.1", False, "127.0.0.1:49374"),
                ("::ffff:0.0.0.0", False, "127.0.0.1:49374"), ("::ffff:127.0.0.1", False, "127.0.0.1:49374"),
                ("::", False, "[::1]:49374"), ("::", True, "[::1]:49374"), ("::1", True, "[::1]:49374")]
        for address, v6only, refused in rows:
            for beside in ("queued", "time-wait"):
                with self.subTest(address=address, v6only=v6only, beside=beside), running(StandIn()), \
                        running(planted_listener(address, v6only, beside)):
                    started = time.monotonic()
                    start_refused(self, refused, another_listens=True)
                    self.assertLess(time.monotonic() - started, 5, "the start waited for the listener")

    @in_network_of_its_own
    def test_a_user_who_resets_a_planted_connection_and_spins_never_gets_the_page(self):
        # The client either holds [::1] before it serves, or does not serve.
        # The other user resets and spins just before the client starts, or
        # just after: either way it races the client for the address.
        outcomes = []
        for round_ in range(6):
            with running(StandIn()), running(planted_connection("::1", "none")) as (planter,):
                if round_ % 2:
                    client = Client(wait=False)
                planter.proc.stdin.write(b"reset\ntake\n")
                planter.proc.stdin.flush()
                if round_ % 2 == 0:
                    client = Client(wait=False)
                with running(client):
                    deadline = time.monotonic() + 10
                    while len(planter.lines["stdout"]) < 2 and time.monotonic() < deadline:
                        time.sleep(0.01)
                    took = planter.lines["stdout"][-1]
                    deadline = time.monotonic() + START_TIMEOUT
                    while client.proc.poll() is None and not client.count(BANNER[-1]) and \
                            time.monotonic() < deadline:
                        time.sleep(0.01)
                    if client.count(BANNER[-1]):
                        outcomes.append("served")
                        self.assertEqual(took, "missed")
                        self.assertEqual(another_user_can_take("::1", "::"), [])
                        with socket.socket(socket.AF_INET6) as probe:
                            probe.settimeout(10)
                            self.assertEqual(probe.connect_ex(("::1", PORT)), errno.ECONNREFUSED)
                        self.assertEqual(client.stop(), 0)
                    else:
                        outcomes.append("refused")
                        self.assertEqual(client.proc.wait(timeout=10), 1)
                        client.kill()
                        self.assertEqual(len(client.lines["stderr"]), 1, client.lines["stderr"])
                        self.assertIn("[::1]:49374", client.lines["stderr"][0])
        print(f"outcomes: {outcomes}", file=sys.stderr)


@unittest.skipUnless(os.geteuid() == 0 and have_ipv6_loopback(), "another user (root) and an IPv6 loopback")
class KeptConnectionTest(unittest.TestCase):
    """A browser keeps its connections and sends the page's traffic over
    them, to whoever holds their other end. One that another user's listener
    accepted before the start, kept after the listener was closed, fails the
    start on either address, whatever lets the client bind beside it, and
    the line names it."""

    def test_a_browsers_connection_that_another_user_kept_fails_the_start(self):
        for address, shown in (("::1", "[::1]"), (HOST, HOST)):
            with self.subTest(address=address), running(StandIn()), \
                    running(planted_connection(address, "kept")) as (planter,):
                browser_port = planter.lines["stdout"][0].split()[1]
                started = time.monotonic()
                start_refused(self, f"{shown}:{PORT}", connection=f"{shown}:{browser_port}")
                self.assertLess(time.monotonic() - started, 10, "the start waited for the connection")
                # Reset, so that no TIME_WAIT stands in the way of later tests.
                planter.proc.stdin.close()
                self.assertEqual(planter.proc.wait(timeout=10), 0)


class ServerLinkTest(unittest.TestCase):
    """What the page shows for each way the KZR-2 Server can fail."""

    def test_missing_server_fails_each_time_and_a_later_server_is_reached(self):
        with holding_mutex(SERVER_MUTEX), running(Client()) as (client,):
            for _ in range(3):
                self.assertEqual(submit("hello"), (b"hello", b"Pipe connection failed."))
            with running(StandIn()):
                self.assertEqual(submit("hello"), (b"hello", b"echo: hello"))
            self.assertEqual(client.stop(), 0)

    def test_restarted_server_costs_one_failed_submission(self):
        with running(StandIn()) as (first,), running(Client()) as (client,):
            self.assertEqual(submit("one"), (b"one", b"echo: one"))
            first.kill()
            with holding_mutex(SERVER_MUTEX), running(StandIn()) as (second,):
                _, reply = submit("two")
                self.assertIn(reply, (b"Write to pipe failed.", b"Read from pipe failed."))
                self.assertEqual(second.requests(), [])
                self.assertEqual(submit("three"), (b"three", b"echo: three"))
                self.assertEqual(second.wait_requests(1), ["three"])
            self.assertEqual(client.stop(), 0)

    def test_replies_of_every_shape(self):
        cases = [
            # (stand-in flags, request, reply shown, next request's reply shown)
            ([], "", b"echo: ", b"echo: next"),
            (["--empty"], "anything", b"", b""),
            (["--zero"], "abc", b"echo: abc", b"echo: next"),
            (["--long"], "first", b"echo: first" + b"." * (511 - 11), b"echo: next" + b"." * (511 - 10)),
            (["--close"], "x", b"Read from pipe failed.", b"Read from pipe failed."),
        ]
        for flags, text, shown, next_shown in cases:
            with self.subTest(flags=flags), running(StandIn(*flags)) as (stand_in,), running(Client()) as (client,):
                self.assertEqual(submit(text), (text.encode(), shown))
                self.assertEqual(submit("next"), (b"next", next_shown))
                self.assertEqual(client.stop(), 0)

    def test_a_reply_of_511_bytes_is_shown_whole(self):
        text = "r" * 255
        with running(StandIn("--long")), running(Client()) as (client,):
            _, reply = submit(text)
            self.assertEqual(len(reply), 511)
            self.assertEqual(reply, (b"echo: " + text.encode() + b"." * 250))
            self.assertEqual(client.stop(), 0)

    @waits_out_a_bound
    def test_silent_server_times_out_without_holding_up_the_page(self):
        with running(StandIn("--silent")) as (stand_in,), running(Client()) as (client,):
            outcome = {}

            def submit_in_background():
                outcome["fields"] = submit("waiting")
                outcome["at"] = time.monotonic()

            started = time.monotonic()
            waiter = threading.Thread(target=submit_in_background)
            waiter.start()
            stand_in.wait_for("request of")
            self.assertEqual(get()[2], empty_page())  # a GET never waits for the pipe
            waiter.join(60)
            self.assertEqual(outcome["fields"], (b"waiting", b"Read from pipe timed out."))
            self.assertGreaterEqual(outcome["at"] - started, 29)
            # The timed-out connection was dropped, so a late reply can never be
            # shown for a later request: the next submission starts afresh.
            stand_in.kill()
            with holding_mutex(SERVER_MUTEX), running(StandIn()):
                self.assertEqual(submit("after"), (b"after", b"echo: after"))
            self.assertEqual(client.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the server as another user")
    def test_server_of_another_user_is_not_trusted(self):
        with holding_mutex(SERVER_MUTEX), running(StandIn("--no-mutex", preexec_fn=become_nobody)) as (stand_in,), \
                running(Client()) as (client,):
            for _ in range(3):
                self.assertEqual(submit("secret"), (b"secret", b"Pipe connection failed."))
            self.assertEqual(stand_in.requests(), [])
            self.assertEqual(client.stop(), 0)
            # Said once, however often it happens.
            self.assertEqual(client.lines["stderr"], [
                "kzr2-client: Pipe connection failed, untrusted server: the server at @KZR-2 runs as nobody "
                "(uid 65534), a user the client does not trust; it trusts root (uid 0) alone"])

    @unittest.skipUnless(os.geteuid() == 0 and LINUX_PLATFORM,
                         "needs root to connect as another user, and the Linux pipe in sight")
    def test_a_users_server_answers_that_user_and_root_and_a_root_server_everyone(self):
        answered = "answered b'echo: request of another user'"
        cases = [
            # (the server's user, as preexec_fn; each user's connection, and what it gets)
            ("another user", become_another_user,
             [("nobody", become_nobody, "closed"), ("root", None, answered), ("itself", become_another_user, answered)]),
            ("root", None, [("nobody", become_nobody, answered), ("another user", become_another_user, answered)]),
        ]
        for server, server_user, connections in cases:
            with running(StandIn(preexec_fn=server_user)) as (stand_in,):
                for who, user, outcome in connections:
                    with self.subTest(server=server, connection=who):
                        self.assertEqual(probe_pipe(preexec_fn=user), outcome)
                self.assertEqual(stand_in.wait_requests(len([o for _, _, o in connections if o == answered])),
                                 ["request of another user"] * len([o for _, _, o in connections if o == answered]))

    @unittest.skipUnless(os.geteuid() == 0 and LINUX_PLATFORM, "needs root to run the client as another user")
    def test_a_server_run_as_root_serves_the_client_of_another_user(self):
        with running(StandIn()) as (stand_in,), running(Client(preexec_fn=become_nobody)) as (client,):
            self.assertEqual(submit("from nobody"), (b"from nobody", b"echo: from nobody"))
            self.assertEqual(submit("again"), (b"again", b"echo: again"))
            self.assertEqual(stand_in.wait_requests(2), ["from nobody", "again"])
            self.assertEqual(stand_in.connections(), 1)
            self.assertEqual(client.stop(), 0)
            self.assertEqual(client.lines["stderr"], [])


# Holds the abstract name "KZR-2" with a socket of another type until its
# input ends.
OTHER_TYPE_SQUATTER = r"""
import socket, sys
squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
squatter.bind(b"\0KZR-2")
squatter.listen()
print("holding", flush=True)
sys.stdin.read()
"""


# Holds the abstract name argv[1] (its bytes as Python writes them) with a
# seqpacket socket that is bound there and never listens, until its input
# ends.
BOUND_SQUATTER = r"""
import ast, socket, sys
squatter = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
squatter.bind(ast.literal_eval(sys.argv[1]))
print("holding", flush=True)
sys.stdin.read()
"""


def printable(lines):
    """The lines that hold anything but printable ASCII (none, for a console
    that nobody else can write escape sequences to)."""
    return [line for line in lines if any(not " " <= ch <= "~" for ch in line)]


class SayWhyTest(unittest.TestCase):
    """The console says why a submission was refused, once per cause; the
    page shows the system's own texts only."""

    def test_no_server_is_said_once_and_again_after_an_answer(self):
        no_server = ("kzr2-client: Pipe connection failed, no server: " +
                     ("no server listens at the abstract socket @KZR-2 (Connection refused (ECONNREFUSED)); "
                      "the KZR-2 Server is not running, or not at this name (kzr2-check-server names what is "
                      "there)" if LINUX_PLATFORM else
                      "there is no pipe \\\\.\\pipe\\KZR-2 (ERROR_FILE_NOT_FOUND); "
                      "the KZR-2 Server is not running"))
        with holding_mutex(SERVER_MUTEX), running(Client()) as (client,):
            for _ in range(3):
                self.assertEqual(submit("hello"), (b"hello", b"Pipe connection failed."))
            with running(StandIn()) as (stand_in,):
                self.assertEqual(submit("hello"), (b"hello", b"echo: hello"))
            self.assertIn(submit("lost")[1], (b"Write to pipe failed.", b"Read from pipe failed."))
            self.assertEqual(submit("hello"), (b"hello", b"Pipe connection failed."))
            self.assertEqual(client.stop(), 0)
            lines = client.lines["stderr"]
            self.assertEqual(len(lines), 3, lines)
            self.assertEqual((lines[0], lines[2]), (no_server, no_server))
            self.assertRegex(lines[1], r"^kzr2-client: (Write to|Read from) pipe failed: \S")

    def test_a_failed_read_adds_the_platforms_error(self):
        # Each exchange connects afresh, but only an answer ends a failure:
        # the cause is said once.
        with running(StandIn("--close")), running(Client()) as (client,):
            for _ in range(3):
                self.assertEqual(submit("x"), (b"x", b"Read from pipe failed."))
            self.assertEqual(client.stop(), 0)
        said = ("the server closed the connection" if LINUX_PLATFORM else "error 109: ")
        self.assertEqual(len(client.lines["stderr"]), 1, client.lines["stderr"])
        for line in client.lines["stderr"]:
            self.assertTrue(line.startswith("kzr2-client: Read from pipe failed: " + said), line)

    @unittest.skipUnless(os.geteuid() == 0 and LINUX_PLATFORM, "needs root to run the client as another user")
    def test_a_server_that_does_not_serve_this_user_is_named(self):
        # A server run as root that serves root alone closes, unread, the
        # connection of the client of another user.
        with holding_mutex(SERVER_MUTEX), running(python_server("root-only")), \
                running(Client(preexec_fn=become_nobody)) as (client,):
            for _ in range(3):
                self.assertIn(submit("hello")[1], (b"Write to pipe failed.", b"Read from pipe failed."))
            self.assertEqual(client.stop(), 0)
        # The server closes before the write or after it, unread: a failed
        # write or a failed read, each kind said once.
        lines = client.lines["stderr"]
        self.assertTrue(lines, lines)
        self.assertEqual(len({line.split(":")[1] for line in lines}), len(lines), lines)
        for line in lines:
            self.assertRegex(line, r"^kzr2-client: (Write to|Read from) pipe failed: the server closed the connection "
                                   r"before reading: it does not serve uid 65534$")

    @unittest.skipUnless(LINUX_PLATFORM, "a Linux socket at the pipe's name")
    def test_a_socket_of_another_type_at_the_name_is_named(self):
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        squatter = subprocess.Popen([python, "-c", OTHER_TYPE_SQUATTER], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE)
        try:
            self.assertEqual(squatter.stdout.readline(), b"holding\n")
            with holding_mutex(SERVER_MUTEX), running(Client()) as (client,):
                for _ in range(3):
                    self.assertEqual(submit("hello"), (b"hello", b"Pipe connection failed."))
                self.assertEqual(client.stop(), 0)
                self.assertEqual(client.lines["stderr"], [
                    "kzr2-client: Pipe connection failed, not a pipe of the server's type: no seqpacket socket "
                    "listens at the abstract socket @KZR-2, but a stream socket (SOCK_STREAM) is there; the "
                    "KZR-2 Server listens with SOCK_SEQPACKET"])
        finally:
            squatter.kill()
            squatter.wait()
            squatter.stdin.close()
            squatter.stdout.close()

    @unittest.skipUnless(LINUX_PLATFORM, "a Linux socket at the pipe's name")
    def test_a_socket_bound_at_the_name_is_left_to_the_checker(self):
        # The socket at the name, and one whose name forges a line of
        # /proc/net/unix that says a socket is bound there: the client
        # names neither, and points to the checker.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        for name in (b"\0KZR-2", b"\0x\n0000000000000000: 00000002 00000000 00000000 0005 01 12345 @KZR-2"):
            with self.subTest(name=name[:8]), running(Process([python, "-c", BOUND_SQUATTER, repr(name)])) as \
                    (squatter,), holding_mutex(SERVER_MUTEX), running(Client()) as (client,):
                squatter.wait_for("holding")
                self.assertEqual(submit("hello"), (b"hello", b"Pipe connection failed."))
                self.assertEqual(client.stop(), 0)
                self.assertEqual(client.lines["stderr"], [
                    "kzr2-client: Pipe connection failed, no server: no server listens at the abstract socket "
                    "@KZR-2 (Connection refused (ECONNREFUSED)); the KZR-2 Server is not running, or not at this "
                    "name (kzr2-check-server names what is there)"])

    def test_a_cross_site_refusal_names_the_header_escaped_and_a_burst_gives_five_lines(self):
        refused = "kzr2-client: cross-site submission refused (403), nothing sent to the server: "
        with running(StandIn()) as (stand_in,), running(Client()) as (client,):
            # A control byte never reaches the handler (the library answers
            # 400); a byte above 0x7e does, the C1 escape 0x9b among them.
            status = exchange(b"POST / HTTP/1.1\r\nHost: localhost:49374\r\nOrigin: http://x\x1b]0;owned\x07\x1b[2J\r\n"
                              b"Content-Length: 13\r\n\r\nuser_input=hi").split(b"\r\n")[0]
            self.assertIn(status, (b"HTTP/1.0 400 Bad Request", b"HTTP/1.1 400 Bad Request"))
            for _ in range(3):
                status = exchange(b"POST / HTTP/1.1\r\nHost: localhost:49374\r\nOrigin: http://evil.example\x9b2J\r\n"
                                  b"Content-Length: 13\r\n\r\nuser_input=hi").split(b"\r\n")[0]
                self.assertEqual(status, b"HTTP/1.1 403 Forbidden")
            for n in range(20):
                self.assertEqual(post("user_input=hi", {"Origin": f"http://evil{n}.example"})[0],
                                 "HTTP/1.1 403 Forbidden")
            self.assertEqual(stand_in.requests(), [])
            self.assertEqual(client.stop(), 0)
            self.assertEqual(printable(client.lines["stderr"]), [])
            self.assertEqual(client.lines["stderr"], [
                refused + 'Origin is "http://evil.example\\x9b2J", not http://localhost:49374, '
                          'http://127.0.0.1:49374 or http://[::1]:49374'] + [
                refused + f'Origin is "http://evil{n}.example", not http://localhost:49374, '
                          'http://127.0.0.1:49374 or http://[::1]:49374' for n in range(4)])


def described_user(uid):
    """A user as the client's console names one: "nobody (uid 65534)", or
    "uid 1000" where the user has no name here."""
    try:
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


@unittest.skipUnless(LINUX_PLATFORM, "the system under wine tells no owners: test_windows.PeerTest")
class PeerTest(unittest.TestCase):
    """A POST is served only when its connection was made by the client's own
    user or root; every other user, and a connection that no process holds
    any more, gets 403 and reaches nothing. GETs are anyone's."""

    REFUSED = "kzr2-client: submission refused (403), nothing sent to the server: "
    ANOTHER = (f"its connection was made by a process of another account, {described_user(NOBODY)}; the page "
               f"serves its own user {described_user(ANOTHER_USER)} or root (uid 0)")
    GONE = "the owner of its connection is not known, as no process holds the other end of its connection any more"

    def refused_lines(self, client):
        return [line for line in client.lines["stderr"] if line.startswith(self.REFUSED)]

    def test_another_users_post_is_refused_however_its_connection_is_made_or_ended(self):
        either = (self.ANOTHER, self.GONE)
        cases = [
            # (mode, source, status nobody gets, what the console may say)
            ("read", "127.0.0.1", "HTTP/1.1 403 Forbidden", (self.ANOTHER,)),
            ("read", "127.0.0.2", "HTTP/1.1 403 Forbidden", (self.ANOTHER,)),
            ("shut", "127.0.0.1", "HTTP/1.1 403 Forbidden", (self.ANOTHER,)),
            # Closed at once: the kernel gives the closed end's uid as root's,
            # which must not pass. Seldom the check comes before the close.
            ("close", "127.0.0.1", "-", either),
            ("close", "127.0.0.3", "-", either),
            ("reset", "127.0.0.1", "-", either + (None,)),
            # Its worker found it only once it was a TIME_WAIT, whose uid the
            # kernel gives as root's on every kernel.
            ("queued", "127.0.0.1", "-", (self.GONE,)),
            # Handed to another process of nobody's, and closed by the first.
            ("pass", "127.0.0.1", "HTTP/1.1 403 Forbidden", (self.ANOTHER,)),
        ]
        for mode, source, status, said in cases:
            with self.subTest(mode=mode, source=source), \
                    running(StandIn(preexec_fn=become_another_user)) as (stand_in,), \
                    running(Client(preexec_fn=become_another_user)) as (client,):
                self.assertEqual(post_as(become_nobody, "theirs", mode, source), [status])
                # Its own user's submission after it is served, and shows
                # that nothing of nobody's came before it.
                self.assertEqual(post_as(become_another_user, "mine"), ["HTTP/1.1 200 OK"])
                self.assertEqual(stand_in.wait_requests(1), ["mine"])
                self.assertEqual(client.stop(), 0)
                self.assertEqual(stand_in.requests(), ["mine"])
                lines = self.refused_lines(client)
                self.assertIn(lines[0][len(self.REFUSED):] if lines else None, said, client.lines["stderr"])
                self.assertLessEqual(len(lines), 1, client.lines["stderr"])

    def test_the_own_user_and_root_are_served_and_every_user_gets_the_page(self):
        for client_user, posters in [
                ("another user", [("itself", become_another_user), ("root", None)]),
                ("root", [("root", None)]),
                ("nobody", [("itself", become_nobody), ("root", None)])]:
            preexec = {"another user": become_another_user, "root": None, "nobody": become_nobody}[client_user]
            with self.subTest(client=client_user), running(StandIn()) as (stand_in,), \
                    running(Client(preexec_fn=preexec)) as (client,):
                for name, poster in posters:
                    self.assertEqual(post_as(poster, name), ["HTTP/1.1 200 OK"])
                for user in (None, become_another_user, become_nobody):
                    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
                    page = subprocess.run(
                        [python, "-c", "import socket,sys; c=socket.create_connection(('127.0.0.1',%d)); "
                                       "c.sendall(b'GET / HTTP/1.1\\r\\nHost: localhost:%d\\r\\n\\r\\n'); "
                                       "sys.stdout.buffer.write(b''.join(iter(lambda: c.recv(65536), b'')))"
                         % (PORT, PORT)], capture_output=True, timeout=30, preexec_fn=user, check=True).stdout
                    self.assertEqual(page, PAGE_HEAD + empty_page())
                self.assertEqual(stand_in.wait_requests(len(posters)), [name for name, _ in posters])
                self.assertEqual(client.stop(), 0)
                self.assertEqual(self.refused_lines(client), [])

    def test_a_flood_of_another_users_posts_leaves_the_other_causes_and_the_own_users_submissions_alone(self):
        with running(StandIn(preexec_fn=become_another_user)) as (stand_in,), \
                running(Client(preexec_fn=become_another_user)) as (client,):
            # The same cause again and again is said once.
            self.assertEqual(post_as(become_nobody, "theirs", count=25), ["HTTP/1.1 403 Forbidden"] * 25)
            client.wait_for(self.REFUSED + self.ANOTHER, "stderr")
            # Causes that alternate keep to the budget, and the own user is
            # served between them.
            for mode in ("close", "read", "shut", "close", "reset", "read"):
                post_as(become_nobody, "theirs", mode, count=10)
                self.assertEqual(post_as(become_another_user, mode), ["HTTP/1.1 200 OK"])
            self.assertEqual(post("user_input=hi", {"Origin": "http://evil.example"})[0], "HTTP/1.1 403 Forbidden")
            self.assertEqual(stand_in.wait_requests(6), ["close", "read", "shut", "close", "reset", "read"])
            # And the pipe's causes are said too.
            stand_in.kill()
            self.assertEqual(post_as(become_another_user, "late"), ["HTTP/1.1 200 OK"])
            client.wait_for("kzr2-client: Write to pipe failed", "stderr")
            self.assertEqual(client.stop(), 0)
            lines = self.refused_lines(client)
            self.assertLessEqual(len(lines), 5, client.lines["stderr"])
            self.assertEqual(lines[0], self.REFUSED + self.ANOTHER)
            self.assertEqual(set(lines), {self.REFUSED + self.ANOTHER, self.REFUSED + self.GONE})
            self.assertIn('kzr2-client: cross-site submission refused (403), nothing sent to the server: Origin is '
                          '"http://evil.example", not http://localhost:49374, http://127.0.0.1:49374 or '
                          'http://[::1]:49374', client.lines["stderr"])


    def test_another_users_posts_that_look_cross_site_leave_the_cross_site_lines_alone(self):
        # A cross-site header is nobody's to choose here: its POSTs are
        # another user's, and must not spend the budget of the lines that
        # name the web pages in the own user's browser.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        poster = ("import socket,sys\nfor origin in sys.argv[1:]:\n c=socket.create_connection(('127.0.0.1',%d))\n"
                  " c.sendall(b'POST / HTTP/1.1\\r\\nHost: localhost:%d\\r\\nOrigin: '+origin.encode()+"
                  "b'\\r\\nContent-Length: 1\\r\\n\\r\\nx')\n"
                  " print(b''.join(iter(lambda: c.recv(65536), b'')).split(b'\\r\\n')[0].decode())" % (PORT, PORT))
        with running(StandIn(preexec_fn=become_another_user)) as (stand_in,), \
                running(Client(preexec_fn=become_another_user)) as (client,):
            origins = ["http://nobody%d.example" % number for number in range(12)]
            done = subprocess.run([python, "-c", poster, *origins], capture_output=True, text=True, timeout=60,
                                  preexec_fn=become_nobody, check=True)
            self.assertEqual(done.stdout.splitlines(), ["HTTP/1.1 403 Forbidden"] * 12)
            self.assertEqual(post("user_input=hi", {"Origin": "http://evil.example"})[0], "HTTP/1.1 403 Forbidden")
            client.wait_for('Origin is "http://evil.example"', "stderr", timeout=5)
            self.assertEqual(client.stop(), 0)
            self.assertIn(self.REFUSED + self.ANOTHER, client.lines["stderr"])
            self.assertEqual(stand_in.requests(), [])

    def test_a_post_whose_source_port_the_own_users_next_connection_takes_is_refused(self):
        # nobody's POSTs wait behind busy workers, each from a port that it
        # freed at once with a reset; the own user's next connection takes
        # one of those ports, and is the one found at that port's four
        # addresses when nobody's POST is served.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        user = ("import socket,sys; c=socket.create_connection(('127.0.0.1',%d)); print(c.getsockname()[1], "
                "flush=True); b=b'user_input=mine'; c.sendall(b'POST / HTTP/1.1\\r\\nHost: localhost:%d\\r\\n"
                "Content-Type: application/x-www-form-urlencoded\\r\\nContent-Length: %%d\\r\\n\\r\\n' "
                "%% len(b) + b); print(b''.join(iter(lambda: c.recv(65536), b'')).split(b'\\r\\n')[0].decode())"
                % (PORT, PORT))
        # The kernel picks the own connection's port: on a busy machine it may
        # take a freed one only after a few rounds.
        for _ in range(6):
            with running(StandIn(preexec_fn=become_another_user)) as (stand_in,), \
                    running(Client(preexec_fn=become_another_user)) as (client,):
                leaver = subprocess.Popen([python, "-c", PORT_LEAVER, str(PORT), "150", "theirs"],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                          preexec_fn=become_nobody)
                own = None
                try:
                    queued = leaver.stdout.readline().split()
                    self.assertEqual(queued[:1], ["queued"])
                    own = subprocess.Popen([python, "-c", user], stdout=subprocess.PIPE, text=True,
                                           preexec_fn=become_another_user)
                    own_port = int(own.stdout.readline())
                    time.sleep(0.3)
                    leaver.stdin.write("\n")
                    leaver.stdin.flush()
                    self.assertEqual(own.communicate(timeout=60)[0].splitlines(), ["HTTP/1.1 200 OK"])
                    self.assertEqual(leaver.communicate(timeout=30)[0].split(), ["done"])
                finally:
                    for child in (own, leaver):
                        if child is not None:
                            child.kill()
                            child.wait()
                self.assertEqual(stand_in.wait_requests(1), ["mine"])
                self.assertEqual(client.stop(), 0)
                self.assertEqual(stand_in.requests(), ["mine"])
                if str(own_port) in queued:
                    return
        self.fail("the own user's connection never took a port that nobody had left")


@unittest.skipUnless(LINUX_PLATFORM and os.geteuid() == 0, "another user's socket beside a Linux client")
class BoundBesideTest(unittest.TestCase):
    """A socket of another user's that is only bound at 127.0.0.1:49374 from
    before the start, with SO_REUSEADDR as CivetWeb's, can connect out from
    the address once the client serves: to a browser's connection that waits
    for its SYN to be answered, which makes the two one connection."""

    def test_no_browsers_connection_reaches_another_users_socket_bound_beside_the_client(self):
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        browser = ("import socket; c=socket.create_connection(('127.0.0.1',%d), timeout=20); "
                   "c.sendall(b'POST / HTTP/1.1\\r\\nHost: localhost:%d\\r\\nContent-Length: 15\\r\\n\\r\\n"
                   "user_input=mine'); print(b''.join(iter(lambda: c.recv(65536), b'')).split(b'\\r\\n')[-1].decode())"
                   % (PORT, PORT))
        # The browser's next port is foretold only roughly: three tries.
        for _ in range(3):
            opener = subprocess.Popen([python, "-c", SIMULTANEOUS_OPENER, str(PORT), "10"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, preexec_fn=become_nobody)
            try:
                self.assertEqual(opener.stdout.readline(), "bound\n")
                with running(StandIn(preexec_fn=become_another_user)), \
                        running(Client(wait=False, preexec_fn=become_another_user)) as (client,):
                    deadline = time.monotonic() + START_TIMEOUT
                    while client.count(BANNER[-1]) == 0 and client.proc.poll() is None and \
                            time.monotonic() < deadline:
                        time.sleep(0.05)
                    if client.count(BANNER[-1]) == 0:
                        self.assertEqual(client.proc.wait(timeout=10), 1)
                        return  # a start that fails on the socket holds too
                    opener.stdin.write("\n")
                    opener.stdin.flush()
                    self.assertEqual(opener.stdout.readline(), "filled\n")
                    time.sleep(0.3)
                    own = subprocess.run([python, "-c", browser], capture_output=True, text=True, timeout=60,
                                         preexec_fn=become_another_user)
                    self.assertEqual(opener.communicate(timeout=30)[0].splitlines(), ["done"], own.stdout)
            finally:
                opener.kill()
                opener.wait()


@unittest.skipUnless(LINUX_PLATFORM, "test_windows.ConsoleThatTakesNothingTest runs it on the Windows client")
class ConsoleThatTakesNothingTest(ConsoleThatTakesNothingCases, unittest.TestCase):
    """A full pipe that nobody reads as standard error: the lines wait for a
    writer of their own, and no page, refusal or stop waits for them."""


class LifetimeTest(unittest.TestCase):
    """Start, banner, and the ways the program ends."""

    def test_each_way_of_ending_the_wait_exits_with_0_and_frees_the_port(self):
        endings = [("\n", "Enter"), ("some words and then Enter\n", "a line"), (None, "end of input")]
        for text, name in endings:
            with self.subTest(ending=name), running(StandIn()), running(Client()) as (client,):
                self.assertEqual(client.lines["stdout"][:2], BANNER)
                self.assertEqual(client.stop(text), 0)
                self.assertFalse(port_open())
                self.assertFalse(mutex_exists(CLIENT_MUTEX))

    def test_stdin_from_an_empty_file_ends_at_once(self):
        with running(StandIn()):
            done = subprocess.run(CLIENT_COMMAND, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            self.assertEqual(done.returncode, 0)
            self.assertEqual(done.stdout.decode().splitlines(), BANNER)
            self.assertEqual(done.stderr, b"")

    def test_enter_during_exchanges_ends_after_the_one_under_way(self):
        with running(StandIn("--delay", "1500")) as (stand_in,), running(Client()) as (client,):
            outcome = {}

            def browser(n):
                outcome[n] = post(f"user_input=slow{n}")

            threads = [threading.Thread(target=browser, args=(n,)) for n in range(3)]
            threads[0].start()
            stand_in.wait_for("request of")
            for thread in threads[1:]:
                thread.start()
            time.sleep(0.3)  # both queued behind the first exchange
            self.assertEqual(client.stop(), 0)
            for thread in threads:
                thread.join(10)
            # What waited for the pipe was never sent; the one under way was
            # finished. The library writes nothing once it is stopping, so
            # each browser sees its page, the head that went before its
            # body was read and no page, or a closed connection; never a
            # hang.
            self.assertEqual(stand_in.requests(), ["slow0"])
            self.assertEqual(len(outcome), 3)
            for n in range(3):
                status, _, page = outcome[n]
                whole = page_with(f"slow{n}".encode(), f"echo: slow{n}".encode())
                self.assertIn((status, page), [("", b""), ("HTTP/1.1 200 OK", b""), ("HTTP/1.1 200 OK", whole)])

    def test_enter_right_after_a_page_ends_the_client_at_once(self):
        # Once it has taken a connection, the library's listening thread
        # polls for 2 s before it looks at its stop flag again; the stop's
        # wake-ups end that poll at once (about 15 ms), and they end with
        # the library's stop. A coarse bound, far above the usual time.
        with running(StandIn()):
            for _ in range(3):
                with running(Client()) as (client,):
                    self.assertEqual(get()[0], "HTTP/1.1 200 OK")
                    started = time.monotonic()
                    self.assertEqual(client.stop(), 0)
                    self.assertLess(time.monotonic() - started, 0.5, "the stop waited for the library's poll")

    def test_port_in_use_is_reported_and_ends_with_1(self):
        with socket.socket() as squatter, running(StandIn()):
            squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            squatter.bind((HOST, PORT))
            squatter.listen()
            done = subprocess.run(CLIENT_COMMAND, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout, b"")
            errors = done.stderr.decode().splitlines()
            self.assertEqual(len(errors), 1)
            self.assertIn("49374", errors[0])
            self.assertFalse(mutex_exists(CLIENT_MUTEX))


if __name__ == "__main__":
    unittest.main()
