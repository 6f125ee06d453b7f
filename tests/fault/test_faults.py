"""Faults of the KZR-2 Server and of browsers that the integration suite does
not reach: a server that dies in the middle of an exchange, replies of shapes
the stand-in cannot make, a crowd of submissions, clients that never finish
their request, and a stop while exchanges are waiting.

Run with the binaries of a build folder in KZR2_BIN, inside tools/isolated:
    KZR2_BIN=build-tsan tools/isolated python3 -m unittest discover -s tests/fault -v
"""
import os
import socket
import sys
import threading
import time
import unittest
from pathlib import Path
from urllib.parse import quote_plus

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))

from harness import (HOST, PORT, SERVER_MUTEX, Client, StandIn, fields, holding_mutex, page_with,  # noqa: E402
                     post, running, submit, waits_out_a_bound)

PIPE_NAME = b"\0KZR-2"  # the pipe "\\.\pipe\KZR-2" as the POSIX platform layer names it
NATIVE = "KZR2_CLIENT" not in os.environ  # the fake server speaks the Linux pipe only
FAILURES = (b"Pipe connection failed.", b"Write to pipe failed.", b"Read from pipe failed.")


def run_threads(count, work):
    """Runs work(n) for n in range(count) at once; gives their results by n."""
    results = {}

    def one(n):
        results[n] = work(n)

    threads = [threading.Thread(target=one, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    return results


class FakeServer:
    """A KZR-2 Server whose answers a test writes: answer(request bytes) gives
    the messages to send back, or None to close the connection unanswered.
    Requests must not be empty: an empty message reads as the end here."""

    def __init__(self, answer, accept=True, backlog=16, hang_ups=0, ahead=()):
        self.answer = answer
        self.hang_ups = hang_ups  # this many connections are closed at once, unread
        self.ahead = ahead  # sent on each connection once its first request is there, before it is read
        self.requests = []
        self.connections = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            self.listener.bind(PIPE_NAME)
            self.listener.listen(backlog)
        except OSError:
            self.listener.close()
            raise
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        if accept:
            self.accepting.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            if len(self.connections) <= self.hang_ups:
                connection.close()
                continue
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        with connection:
            try:
                if self.ahead and connection.recv(1, socket.MSG_PEEK):
                    for message in self.ahead:
                        connection.send(message)
            except OSError:
                return
            while True:
                try:
                    request = connection.recv(65536)
                except OSError:
                    return
                if not request:
                    return
                self.requests.append(request)
                replies = self.answer(request)
                if replies is None:
                    return
                for reply in replies:
                    connection.send(reply)

    def kill(self):
        # shutdown wakes the accepting thread, where close alone would not,
        # and the name is free only once its accept has returned.
        for sock in [self.listener] + self.connections:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.accepting.is_alive():
            self.accepting.join(10)
        for sock in [self.listener] + self.connections:
            sock.close()


def slow_clients(count):
    """Connections that send the start of a request and never the rest: each
    holds one of the library's workers until its request time-out."""
    held = []
    for _ in range(count):
        connection = socket.create_connection((HOST, PORT), timeout=5)
        connection.sendall(f"POST / HTTP/1.1\r\nHost: localhost:{PORT}\r\nContent-Le".encode())
        held.append(connection)
    return held


@unittest.skipUnless(NATIVE, "the fake server needs the Linux pipe")
class ServerFaultTest(unittest.TestCase):
    """What the page shows when the KZR-2 Server fails in ways the stand-in's
    flags do not cover."""

    def test_server_killed_in_the_middle_of_an_exchange_then_restarted(self):
        # The exchange in progress fails on its read, and those queued behind
        # it fail too: no server, or (while the dying process still holds its
        # listening socket) a connection that ends unanswered. A restarted
        # server is reached at once: the failures dropped the dead connection,
        # so no submission after the restart is lost to it.
        with running(StandIn("--delay", "3000")) as (first,), running(Client()) as (client,):
            texts = ["in flight", "queued one", "queued two"]
            outcome = {}
            threads = []
            for text in texts:
                thread = threading.Thread(target=lambda t=text: outcome.setdefault(t, submit(t)))
                thread.start()
                threads.append(thread)
                if text == texts[0]:
                    first.wait_for("request of")
            first.kill()  # SIGKILL, while the first request waits for its answer
            for thread in threads:
                thread.join(60)
            self.assertEqual(outcome["in flight"], (b"in flight", b"Read from pipe failed."))
            for text in texts[1:]:
                self.assertIn(outcome[text], [(text.encode(), failure) for failure in FAILURES])
            with running(StandIn()) as (second,):
                self.assertEqual(submit("after restart"), (b"after restart", b"echo: after restart"))
                self.assertEqual(second.wait_requests(1), ["after restart"])
            self.assertEqual(client.stop(), 0)

    def test_replies_the_stand_in_cannot_make(self):
        cases = [
            # (name, answer to a request, reply shown)
            ("512 bytes", lambda r: [b"a" * 512], b"a" * 511),
            ("4 KiB", lambda r: [b"b" * 4096], b"b" * 511),
            ("64 KiB", lambda r: [b"<" * 65536], b"<" * 511),
            ("a zero byte first", lambda r: [b"\0visible?"], b""),
            ("a zero byte alone", lambda r: [b"\0"], b""),
            ("bytes of every value", lambda r: [bytes(range(1, 256))], bytes(range(1, 256))),
        ]
        for name, answer, shown in cases:
            answer_or_echo = (lambda r, a=answer: a(r) if r != b"next" else [b"echo: next"])
            with self.subTest(reply=name), holding_mutex(SERVER_MUTEX), \
                    running(FakeServer(answer_or_echo)) as (server,), running(Client()) as (client,):
                self.assertEqual(submit("q"), (b"q", shown))
                # Nothing of the reply is left over for the next request.
                self.assertEqual(submit("next"), (b"next", b"echo: next"))
                self.assertEqual(len(server.connections), 1)
                self.assertEqual(client.stop(), 0)

    def test_server_that_answers_twice_does_not_shift_later_replies(self):
        # A reply that comes without a request belongs to none: shown for the
        # next request, it would put every reply after it one request behind.
        twice = (lambda r: [b"echo: " + r] + ([b"unasked"] if r == b"one" else []))
        with holding_mutex(SERVER_MUTEX), running(FakeServer(twice)), running(Client()) as (client,):
            self.assertEqual(submit("one"), (b"one", b"echo: one"))
            time.sleep(0.2)  # the unasked message arrives before the next request
            for text in ("two", "three"):
                self.assertEqual(submit(text), (text.encode(), b"echo: " + text.encode()))
            self.assertEqual(client.stop(), 0)

    def test_unasked_messages_that_come_after_the_drain_show_once_and_then_replies_are_in_step(self):
        # Messages that come after the drain, while the request is on its way
        # (a flood sent the moment the server accepts can come that late),
        # cannot be told from the reply: the first is shown as it. The next
        # request's drain drops the rest and the reply that waited.
        echo = (lambda r: [b"echo: " + r])
        flood = [b"unasked %d" % n for n in range(1, 11)]
        with holding_mutex(SERVER_MUTEX), running(FakeServer(echo, ahead=flood)) as (server,), \
                running(Client()) as (client,):
            self.assertEqual(submit("one"), (b"one", b"unasked 1"))
            time.sleep(0.2)  # the rest and the reply arrive before the next request
            for text in ("two", "three"):
                self.assertEqual(submit(text), (text.encode(), b"echo: " + text.encode()))
            self.assertEqual(len(server.connections), 1)
            self.assertEqual(client.stop(), 0)

    def test_server_that_hangs_up_before_reading_the_request(self):
        # Accepted, then closed unread: the request is lost on the write or on
        # the read, whichever meets the closed end, and the next exchange
        # connects again.
        echo = (lambda r: [b"echo: " + r])
        with holding_mutex(SERVER_MUTEX), running(FakeServer(echo, hang_ups=1)) as (server,), \
                running(Client()) as (client,):
            _, shown = submit("lost")
            self.assertIn(shown, FAILURES[1:])
            self.assertEqual(submit("kept"), (b"kept", b"echo: kept"))
            self.assertEqual(len(server.connections), 2)
            self.assertEqual(client.stop(), 0)

    def test_server_with_no_free_instance_fails_at_once(self):
        # Listening but never accepting, with its one waiting place taken:
        # the client does not queue for the pipe, it reports the failure.
        with holding_mutex(SERVER_MUTEX), running(FakeServer(lambda r: [b"never"], accept=False, backlog=0)), \
                socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as squatter:
            squatter.connect(PIPE_NAME)
            with running(Client()) as (client,):
                started = time.monotonic()
                self.assertEqual(submit("busy"), (b"busy", b"Pipe connection failed."))
                print(f"\n  busy pipe: failure shown after {time.monotonic() - started:.3f} s", file=sys.stderr)
                self.assertEqual(client.stop(), 0)


class LoadTest(unittest.TestCase):
    """Many browsers at once, well-behaved or not."""

    def test_200_submissions_from_50_browsers_at_once_each_get_their_own_reply(self):
        # 50 threads of 4 submissions each; the library closes a connection
        # after its answer, so every submission comes on a connection of its
        # own. Texts of many lengths and special bytes, so that a reply given
        # to the wrong request, or cut, or mixed with another, cannot pass.
        def text(thread, round_):
            return f"{thread:02d}.{round_} <&'\"> " + "x" * ((thread * 4 + round_) % 200)

        def browser(thread):
            shown = []
            for round_ in range(4):
                sent = text(thread, round_)
                status, _, page = post("user_input=" + quote_plus(sent), timeout=120)
                shown.append((status, fields(page) if status == "HTTP/1.1 200 OK" else None))
            return shown

        with running(StandIn()) as (stand_in,), running(Client()) as (client,):
            results = run_threads(50, browser)
            self.assertEqual(len(results), 50)
            for thread, shown in results.items():
                for round_, (status, page_fields) in enumerate(shown):
                    sent = text(thread, round_).encode()
                    self.assertEqual((status, page_fields), ("HTTP/1.1 200 OK", (sent, b"echo: " + sent)))
            received = stand_in.wait_requests(200)
            self.assertEqual(len(received), 200)
            self.assertEqual(len(set(received)), 200, "each request reached the server once")
            self.assertEqual(client.stop(), 0)

    @waits_out_a_bound
    def test_genuine_request_behind_50_slow_clients(self):
        # The library has 50 workers and a 30 s request time-out: 50 clients
        # that never finish their request hold every worker, so a genuine
        # request waits for the first of them to time out. Only the outcome
        # is asserted; the wait is measured and printed.
        with running(StandIn()), running(Client()) as (client,):
            held = slow_clients(50)
            try:
                time.sleep(0.5)  # let the library hand each one to a worker
                started = time.monotonic()
                self.assertEqual(submit("genuine"), (b"genuine", b"echo: genuine"))
                waited = time.monotonic() - started
                # The library ends a request that timed out with its own 400.
                given_up = 0
                for connection in held:
                    connection.settimeout(0.01)
                    try:
                        given_up += connection.recv(16, socket.MSG_PEEK) in (b"", b"HTTP/1.0 400 Bad")
                    except socket.timeout:
                        pass
                    except ConnectionError:
                        given_up += 1
                print(f"\n  genuine request behind 50 slow clients: answered after {waited:.1f} s; "
                      f"{given_up} of the 50 timed out by then", file=sys.stderr)
            finally:
                for connection in held:
                    connection.close()
            self.assertEqual(client.stop(), 0)


class StopTest(unittest.TestCase):
    """Enter while work is waiting: the program still ends, with 0."""

    def test_enter_while_exchanges_wait_and_slow_clients_hold_connections(self):
        # Four exchanges queue behind a server that takes 2 s an answer, and
        # 20 connections sit half-sent. The stop waits for the exchanges, not
        # for the slow clients' time-out. Each browser sees its own page or a
        # closed connection (reset, when the stop came before the library had
        # read its request).
        with running(StandIn("--delay", "2000")) as (stand_in,), running(Client()) as (client,):
            held = slow_clients(20)
            outcome = {}

            def browser(n):
                try:
                    outcome[n] = post(f"user_input=waiting+{n}", timeout=60)
                except ConnectionResetError:
                    outcome[n] = ("", {}, b"")

            threads = [threading.Thread(target=browser, args=(n,)) for n in range(4)]
            for thread in threads:
                thread.start()
            stand_in.wait_for("request of")
            time.sleep(0.5)  # the other three reach the link and queue there
            started = time.monotonic()
            try:
                self.assertEqual(client.stop(timeout=60), 0)
            finally:
                for connection in held:
                    connection.close()
            print(f"\n  stop with 4 exchanges waiting and 20 slow clients: {time.monotonic() - started:.1f} s",
                  file=sys.stderr)
            for thread in threads:
                thread.join(60)
            self.assertEqual(len(outcome), 4)
            for n, (status, _, page) in outcome.items():
                text = f"waiting {n}".encode()
                # The head goes out before a submission's body is read.
                self.assertIn((status, page), [("", b""), ("HTTP/1.1 200 OK", b""),
                                               ("HTTP/1.1 200 OK", page_with(text, b"echo: " + text))])

    @waits_out_a_bound
    def test_enter_while_an_exchange_waits_on_a_server_that_never_answers(self):
        # What bounds the stop here is the exchange's 30 s read time-out: it
        # gives up, and then the program ends.
        with running(StandIn("--silent")) as (stand_in,), running(Client()) as (client,):
            outcome = {}

            def browser():
                outcome["response"] = post("user_input=unheard", timeout=60)

            waiter = threading.Thread(target=browser)
            waiter.start()
            stand_in.wait_for("request of")
            started = time.monotonic()
            self.assertEqual(client.stop(timeout=60), 0)
            print(f"\n  stop with an exchange waiting on a silent server: {time.monotonic() - started:.1f} s",
                  file=sys.stderr)
            waiter.join(60)
            status, _, page = outcome["response"]
            timed_out = page_with(b"unheard", b"Read from pipe timed out.")
            self.assertIn((status, page), [("", b""), ("HTTP/1.1 200 OK", b""), ("HTTP/1.1 200 OK", timed_out)])


if __name__ == "__main__":
    unittest.main()
